#include "core/control/SCurve.hpp"

#include <cfloat>
#include <cmath>

#include "core/control/KinematicShaping.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_Math.hpp"

namespace {

// Segment indices of the layout.
constexpr uint8_t SEG_INIT = 0;
constexpr uint8_t SEG_ACCEL_MAX = 4;
constexpr uint8_t SEG_ACCEL_END = 7;
constexpr uint8_t SEG_SPEED_CHANGE_END = 14;
constexpr uint8_t SEG_CONST = 15;
constexpr uint8_t SEG_DECEL_END = 22;

// Halvings of the end-speed interval when a deceleration must stop short
// of its end speed: 1/4096 of the speed difference.
constexpr uint8_t DECEL_SEARCH_STEPS = 12;

struct State {
    float jerk, accel, vel, pos;
};

// The state t seconds into a constant-jerk segment of jerk J starting from
// (A0, V0, P0).
State const_jerk_state(float t, float J, float A0, float V0, float P0)
{
    return {J, A0 + J * t, V0 + A0 * t + 0.5f * J * t * t,
            P0 + V0 * t + 0.5f * A0 * t * t + (1.0f / 6.0f) * J * t * t * t};
}

// The state t seconds into a raised-cosine jerk ramp of duration T from 0
// to J (rising) or from J to 0 (falling). The two differ only in the sign
// of the cosine and sine terms.
State ramp_jerk_state(float t, float T, float J, bool rising, float A0, float V0, float P0)
{
    const float s = rising ? -1.0f : 1.0f;
    const float alpha = HK_PI / T;
    const float at = alpha * t;
    const float sin_at = sinf(at);
    const float cos_at = cosf(at);
    const float half_j = 0.5f * J;
    return {half_j * (1.0f + s * cos_at), A0 + half_j * t + s * (half_j / alpha) * sin_at,
            V0 + A0 * t + 0.25f * J * t * t + s * (half_j / (alpha * alpha)) * (1.0f - cos_at),
            P0 + V0 * t + 0.5f * A0 * t * t + (J / 12.0f) * t * t * t +
                s * (half_j / (alpha * alpha)) * t -
                s * (half_j / (alpha * alpha * alpha)) * sin_at};
}

// t4 of calculate_path: the constant-acceleration time, the smallest of
// the speed bound (t4a) and the larger distance-bound root (t4b, t4c).
float constant_accel_time(float Am, float Jm, float tj, float V0, float Vm, float L)
{
    const float disc = V0 * V0 * Jm * Jm + 0.25f * Am * Am * Am * Am +
                       0.25f * Am * Am * Jm * Jm * tj * tj + 2.0f * Am * Jm * Jm * L -
                       V0 * Jm * Am * Am + 0.5f * Am * Am * Am * Jm * tj - tj * Am * Jm * Jm * V0;
    const float root = safe_sqrt(disc);
    const float t4a = -(Am * Am / Jm + Am * tj + V0 - Vm) / Am;
    const float base = -1.5f * Am * Jm * tj - Jm * V0 - 1.5f * Am * Am;
    const float t4b = (base + root) / (Am * Jm);
    const float t4c = (base - root) / (Am * Jm);
    return fmaxf(0.0f, fminf(t4a, fmaxf(t4b, t4c)));
}

// The acceleration a too-short profile can reach: the speed bound's larger
// root and the real root of the cubic of the distance bound.
float short_profile_accel(float Am, float Jm, float tj, float V0, float Vm, float L)
{
    const float sq_term = safe_sqrt(tj * tj + 4.0f * (Vm - V0) / Jm);
    const float A1 = -0.5f * Jm * (tj + sq_term);
    const float A2 = -0.5f * Jm * (tj - sq_term);
    const float b = Jm * Jm * tj * tj / 9.0f - (2.0f / 3.0f) * Jm * V0;
    const float B = tj * Jm * (2.0f * Jm * V0 + Jm * Jm * tj * tj);
    const float m = (8.0f / 27.0f) * Jm * Jm * Jm * tj * tj * tj;
    const float C = tj * Jm * Jm * V0 - B / 3.0f - Jm * Jm * L * 0.5f + m;
    // A cube root of a negative number is not a number here: the result
    // then fails the finiteness check of calculate_path.
    const float D =
        powf(-tj * Jm * Jm * V0 + B / 3.0f + Jm * Jm * L * 0.5f + safe_sqrt(C * C - b * b * b) - m,
             1.0f / 3.0f);
    const float A3 = -(2.0f / 3.0f) * Jm * tj + b / D + D;
    return fminf(fminf(Am, fmaxf(A1, A2)), A3);
}

// How far a time or position may step back between segments from
// rounding alone: a few units in the last place of the value, and at least
// FLT_EPSILON. (A fixed FLT_EPSILON would reject every leg longer than a
// few metres whose last segment happens to round down.)
float rounding_tolerance(float value)
{
    return 4.0f * FLT_EPSILON * fmaxf(1.0f, fabsf(value));
}

} // namespace

SCurve::SCurve()
{
    init();
}

void SCurve::init()
{
    _snap_max = 0.0f;
    _jerk_max = 0.0f;
    _accel_max = 0.0f;
    _vel_max = 0.0f;
    _time = 0.0f;
    _time_carry = 0.0f;
    _position_sq = 0.0f;
    _num_segs = 0;
    add_segment(_num_segs, 0.0f, SegmentType::CONSTANT_JERK, 0.0f, 0.0f, 0.0f, 0.0f);
    _track.zero();
    _delta_unit.zero();
}

void SCurve::calculate_track(const Vector3<float> &origin, const Vector3<float> &destination,
                             float speed_xy, float speed_up, float speed_down, float accel_xy,
                             float accel_z, float snap_maximum, float jerk_maximum)
{
    init();
    const Vector3<float> track = destination - origin;
    if (track.is_zero() || track.length_squared() < FLT_EPSILON) {
        return;
    }
    _snap_max = snap_maximum;
    _jerk_max = jerk_maximum;
    set_kinematic_limits(origin, destination, speed_xy, speed_up, speed_down, accel_xy, accel_z);
    // NaN limits fail these tests too.
    if (!(_snap_max >= FLT_EPSILON) || !(_jerk_max >= FLT_EPSILON) ||
        !(_accel_max >= FLT_EPSILON) || !(_vel_max >= FLT_EPSILON)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    _track = track;
    const float track_length = _track.length();
    if (is_zero(track_length)) {
        _delta_unit.zero();
    } else {
        _delta_unit = _track / track_length;
        add_segments(track_length);
    }
    if (!valid()) {
        fail_plan();
    }
}

void SCurve::set_kinematic_limits(const Vector3<float> &origin, const Vector3<float> &destination,
                                  float speed_xy, float speed_up, float speed_down, float accel_xy,
                                  float accel_z)
{
    const Vector3<float> direction = destination - origin;
    _vel_max = kinematic_limit(direction, fabsf(speed_xy), fabsf(speed_up), fabsf(speed_down));
    _accel_max = kinematic_limit(direction, fabsf(accel_xy), fabsf(accel_z), fabsf(accel_z));
}

float SCurve::set_origin_speed_max(float speed)
{
    if (_num_segs != SEGMENTS_MAX) {
        return 0.0f;
    }
    if (!std::isfinite(speed) || speed < 0.0f) {
        // A caller's bad speed must not throw the planned leg away.
        HK_INTERNAL_ERROR(invalid_arguments);
        return _segment[SEG_INIT].end_vel;
    }
    if (is_equal(speed, _segment[SEG_INIT].end_vel)) {
        return speed;
    }
    const float Vc = _segment[SEG_ACCEL_END].end_vel;
    const float track_length = _track.length();
    speed = fminf(speed, Vc);

    float Jm, tj, t2, t4, t6;
    calculate_path(_snap_max, _jerk_max, speed, _accel_max, Vc, 0.5f * track_length, Jm, tj, t2, t4,
                   t6);

    uint8_t seg = SEG_INIT;
    add_segment(seg, 0.0f, SegmentType::CONSTANT_JERK, 0.0f, 0.0f, speed, 0.0f);
    add_segments_jerk(seg, tj, Jm, t2);
    add_segment_const_jerk(seg, t4, 0.0f);
    add_segments_jerk(seg, tj, -Jm, t6);
    _segment[SEG_ACCEL_END].end_accel = 0.0f;

    // An acceleration that overruns half the track is moved back so that it
    // ends at the middle; the start then lies before the origin.
    const float overrun = fminf(0.0f, 0.5f * track_length - _segment[SEG_ACCEL_END].end_pos);
    if (overrun < 0.0f) {
        const float dt = overrun / _segment[SEG_ACCEL_END].end_vel;
        for (uint8_t i = SEG_INIT; i <= SEG_ACCEL_END; i++) {
            _segment[i].end_time += dt;
            _segment[i].end_pos += overrun;
        }
    }

    add_zero_length_copies(SEG_ACCEL_END + 1, SEG_SPEED_CHANGE_END);

    seg = SEG_CONST;
    add_segment_const_jerk(seg, 0.0f, 0.0f);
    calculate_path(_snap_max, _jerk_max, 0.0f, _accel_max, _segment[SEG_CONST].end_vel,
                   0.5f * track_length, Jm, tj, t2, t4, t6);
    add_decel_segments(Jm, tj, t2, t4, t6);
    shift_tail();

    if (!valid()) {
        fail_plan();
        return 0.0f;
    }
    return speed;
}

void SCurve::set_destination_speed_max(float speed)
{
    if (_num_segs != SEGMENTS_MAX || is_equal(speed, _segment[SEG_DECEL_END].end_vel)) {
        return;
    }
    if (!std::isfinite(speed) || speed < 0.0f) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    const float Vc = _segment[SEG_CONST].end_vel;

    // The deceleration may use everything after the acceleration (and
    // after the point reached, while cruising): half the leg is not enough
    // after a fast start, and the leg would then end faster than asked.
    float start_pos = _segment[SEG_SPEED_CHANGE_END].end_pos;
    if (_time > _segment[SEG_SPEED_CHANGE_END].end_time) {
        float j, a, v, p;
        get_jerk_accel_vel_pos_at_time(_time, j, a, v, p);
        start_pos = fmaxf(start_pos, p);
    }
    const float distance = _track.length() - start_pos;

    // The leg keeps its old deceleration rather than end past the
    // destination.
    Segment old_tail[SEGMENTS_MAX - SEG_CONST];
    for (uint8_t i = SEG_CONST; i < SEGMENTS_MAX; i++) {
        old_tail[i - SEG_CONST] = _segment[i];
    }
    uint8_t seg = SEG_CONST;
    add_segment_const_jerk(seg, 0.0f, 0.0f);
    if (!(distance >= FLT_EPSILON) || !plan_decel(fminf(speed, Vc), Vc, distance)) {
        for (uint8_t i = SEG_CONST; i < SEGMENTS_MAX; i++) {
            _segment[i] = old_tail[i - SEG_CONST];
        }
    }

    if (!valid()) {
        fail_plan();
    }
}

void SCurve::set_speed_max(float speed_xy, float speed_up, float speed_down)
{
    if (_num_segs != SEGMENTS_MAX) {
        return;
    }
    const float Vm = kinematic_limit(_delta_unit, speed_xy, speed_up, fabsf(speed_down));
    if (!std::isfinite(Vm)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    if (is_equal(Vm, _vel_max) || Vm < FLT_EPSILON) {
        return;
    }
    _vel_max = Vm;
    if (_time >= _segment[SEG_CONST].end_time) {
        // Deceleration has begun: the leg keeps its speeds.
        return;
    }
    // The deceleration as planned so far, kept in case the new one does
    // not fit.
    Segment old[SEGMENTS_MAX];
    for (uint8_t i = 0; i < SEGMENTS_MAX; i++) {
        old[i] = _segment[i];
    }

    const float Vd = fminf(_segment[SEG_DECEL_END].end_vel, Vm);
    const float L = _segment[SEG_DECEL_END].end_pos;
    float Jm, tj, t2, t4, t6;

    // Not started: plan the whole leg again with the old start and end
    // speeds held at the new maximum.
    if (_time < FLT_EPSILON) {
        const float Vo = fminf(_segment[SEG_INIT].end_vel, Vm);
        _num_segs = 0;
        add_segment(_num_segs, 0.0f, SegmentType::CONSTANT_JERK, 0.0f, 0.0f, 0.0f, 0.0f);
        add_segments(L);
        set_origin_speed_max(Vo);
        set_destination_speed_max(Vd);
        if (!valid()) {
            fail_plan();
        }
        return;
    }

    // Drop the part of the leg already driven: the speed-change block
    // becomes the acceleration, or the cruise so far becomes the start.
    if (_segment[SEG_ACCEL_END].end_time <= _time &&
        _time <= _segment[SEG_SPEED_CHANGE_END].end_time) {
        Segment &start = _segment[SEG_INIT];
        start = _segment[SEG_ACCEL_END];
        start.seg_type = SegmentType::CONSTANT_JERK;
        start.jerk_ref = 0.0f;
        for (uint8_t i = 1; i <= SEG_ACCEL_END; i++) {
            _segment[i] = _segment[i + SEG_ACCEL_END];
        }
        add_zero_length_copies(SEG_ACCEL_END + 1, SEG_SPEED_CHANGE_END);
    } else if (_segment[SEG_SPEED_CHANGE_END].end_time < _time &&
               _time <= _segment[SEG_CONST].end_time) {
        float j, a, v, p;
        get_jerk_accel_vel_pos_at_time(_time, j, a, v, p);
        Segment &start = _segment[SEG_INIT];
        start = _segment[SEG_SPEED_CHANGE_END];
        start.seg_type = SegmentType::CONSTANT_JERK;
        start.jerk_ref = 0.0f;
        start.end_accel = 0.0f;
        for (uint8_t i = 1; i <= SEG_SPEED_CHANGE_END; i++) {
            _segment[i] = {0.0f, SegmentType::CONSTANT_JERK, _time, 0.0f, v, p};
        }
    }

    // Still accelerating with a constant-acceleration phase ahead: stop
    // the acceleration early where that lands nearer the new speed.
    // (Segments 8-22 are rebuilt below in every case.)
    const Segment &seg3 = _segment[SEG_ACCEL_MAX - 1];
    const Segment &seg4 = _segment[SEG_ACCEL_MAX];
    if (_time <= seg4.end_time && seg4.end_time - seg3.end_time >= FLT_EPSILON &&
        _segment[SEG_ACCEL_END].end_vel > Vm && seg4.end_accel >= FLT_EPSILON) {
        const float remaining = seg4.end_time - fmaxf(seg3.end_time, _time);
        const float Vr = _segment[SEG_ACCEL_END].end_vel - seg4.end_accel * remaining;
        const float V = fmaxf(Vm, Vr);
        calculate_path(_snap_max, _jerk_max, _segment[SEG_INIT].end_vel, _accel_max, V, 0.5f * L,
                       Jm, tj, t2, t4, t6);
        uint8_t seg = SEG_INIT + 1;
        add_segments_jerk(seg, tj, Jm, t2);
        add_segment_const_jerk(seg, t4, 0.0f);
        add_segments_jerk(seg, tj, -Jm, t6);
        _segment[SEG_ACCEL_END].end_accel = 0.0f;
    }

    // The speed-change block: slow down or speed up on the cruise.
    add_zero_length_copies(SEG_ACCEL_END + 1, SEG_SPEED_CHANGE_END);
    const float vel7 = _segment[SEG_ACCEL_END].end_vel;
    if (!is_equal(Vm, vel7)) {
        const float te = fminf(_jerk_max * HK_PI / (2.0f * _snap_max), 1.0f);
        const float Lc = _segment[SEG_CONST].end_pos - _segment[SEG_ACCEL_END].end_pos;
        bool planned = false;
        bool slowing = false;
        if (Vm < vel7 && 12.0f * te < Lc / vel7) {
            calculate_path(_snap_max, _jerk_max, Vm, _accel_max, vel7, 0.5f * Lc, Jm, tj, t2, t4,
                           t6);
            planned = slowing = true;
        } else if (Vm > vel7 && vel7 < Lc / (12.0f * te)) {
            calculate_path(_snap_max, _jerk_max, vel7, _accel_max, fminf(Vm, Lc / (12.0f * te)),
                           0.5f * Lc, Jm, tj, t2, t4, t6);
            planned = true;
        }
        if (planned && fabsf(Jm) >= FLT_EPSILON && t2 > -FLT_EPSILON && t4 > -FLT_EPSILON &&
            t6 > -FLT_EPSILON) {
            uint8_t seg = SEG_ACCEL_END + 1;
            if (slowing) {
                // The acceleration from Vm to vel7 played backwards.
                add_segments_jerk(seg, tj, -Jm, t6);
                add_segment_const_jerk(seg, t4, 0.0f);
                add_segments_jerk(seg, tj, Jm, t2);
            } else {
                add_segments_jerk(seg, tj, Jm, t2);
                add_segment_const_jerk(seg, t4, 0.0f);
                add_segments_jerk(seg, tj, -Jm, t6);
            }
            _segment[SEG_SPEED_CHANGE_END].end_accel = 0.0f;
            // From a moving start the jerk ramps keep their full length, so
            // with long ramps the change can need far more than the half of
            // the cruise it was planned for and run past the destination.
            // Such a change is dropped: the cruise speed stays.
            const float used =
                _segment[SEG_SPEED_CHANGE_END].end_pos - _segment[SEG_ACCEL_END].end_pos;
            if (used > 0.5f * Lc + rounding_tolerance(_segment[SEG_CONST].end_pos)) {
                add_zero_length_copies(SEG_ACCEL_END + 1, SEG_SPEED_CHANGE_END);
            }
        }
    }

    // The cruise and the deceleration to the end speed. A speed change
    // never makes the leg end faster than before: when the new deceleration
    // does not fit before the destination the old one is replayed (same
    // cruise speed), else the leg slows down as far as the distance allows.
    const float vel14 = _segment[SEG_SPEED_CHANGE_END].end_vel;
    const float Vf = fminf(vel14, Vd);
    uint8_t seg = SEG_CONST;
    add_segment_const_jerk(seg, 0.0f, 0.0f);
    const float Vc = _segment[SEG_CONST].end_vel;
    const float distance = L - _segment[SEG_CONST].end_pos;
    bool planned = false;
    if (Vf < vel14 && distance >= FLT_EPSILON) {
        planned = plan_decel_mirrored(Vf, Vc, distance);
        if (!planned && is_equal(Vc, old[SEG_CONST].end_vel)) {
            planned = replay_decel(old);
        }
        if (!planned) {
            planned = plan_decel_lowest(Vf, Vc, distance);
        }
    }
    if (!planned) {
        add_zero_length_copies(SEG_CONST + 1, SEG_DECEL_END);
        shift_tail();
    }
    // An acceleration rebuilt above can leave too little room for any
    // deceleration: then the change is refused and the old plan stays.
    if (_segment[SEG_DECEL_END].end_vel >
        old[SEG_DECEL_END].end_vel + rounding_tolerance(old[SEG_CONST].end_vel)) {
        for (uint8_t i = 0; i < SEGMENTS_MAX; i++) {
            _segment[i] = old[i];
        }
    }

    if (!valid()) {
        fail_plan();
    }
}

void SCurve::move_from_pos_vel_accel(float dt_s, Vector3<float> &pos, Vector3<float> &vel,
                                     Vector3<float> &accel)
{
    advance_time(dt_s);
    float j, a, v, p;
    get_jerk_accel_vel_pos_at_time(_time, j, a, v, p);
    pos += _delta_unit * p;
    vel += _delta_unit * v;
    accel += _delta_unit * a;
    _position_sq = p * p;
}

void SCurve::move_to_pos_vel_accel(float dt_s, Vector3<float> &pos, Vector3<float> &vel,
                                   Vector3<float> &accel)
{
    move_from_pos_vel_accel(dt_s, pos, vel, accel);
    pos -= _track;
}

void SCurve::move_from_time_pos_vel_accel(float time_s, Vector3<float> &pos, Vector3<float> &vel,
                                          Vector3<float> &accel) const
{
    float j, a, v, p;
    get_jerk_accel_vel_pos_at_time(time_s, j, a, v, p);
    pos += _delta_unit * p;
    vel += _delta_unit * v;
    accel += _delta_unit * a;
}

bool SCurve::advance_target_along_track(SCurve &prev_leg, SCurve &next_leg, float wp_radius_m,
                                        float accel_corner, bool fast_waypoint, float dt_s,
                                        Vector3<float> &target_pos, Vector3<float> &target_vel,
                                        Vector3<float> &target_accel)
{
    prev_leg.move_to_pos_vel_accel(dt_s, target_pos, target_vel, target_accel);
    move_from_pos_vel_accel(dt_s, target_pos, target_vel, target_accel);
    const bool s_finished = finished();

    if (fast_waypoint && next_leg._time < FLT_EPSILON) {
        // Too early to blend while the next leg's acceleration would not
        // fit into the rest of this leg's deceleration.
        if (_time < end_time_of(SEG_CONST) - next_leg.end_time_of(SEG_ACCEL_MAX)) {
            return s_finished;
        }
        if (_position_sq >= 0.25f * _track.length_squared()) {
            // Probe the blended path half the remaining time ahead.
            const float half_s = 0.5f * get_time_remaining();
            Vector3<float> probe_pos = -_track;
            Vector3<float> probe_vel;
            Vector3<float> probe_accel;
            move_from_time_pos_vel_accel(_time + half_s, probe_pos, probe_vel, probe_accel);
            next_leg.move_from_time_pos_vel_accel(half_s, probe_pos, probe_vel, probe_accel);
            const bool blend_ok =
                get_time_remaining() < 0.5f * next_leg.end_time_of(SEG_DECEL_END) &&
                probe_pos.length() < wp_radius_m &&
                probe_vel.xy().length() < fminf(_vel_max, next_leg._vel_max) &&
                probe_accel.xy().length() < accel_corner;
            if (blend_ok) {
                next_leg.move_from_pos_vel_accel(dt_s, target_pos, target_vel, target_accel);
            }
            return s_finished;
        }
    }

    if (next_leg._time < FLT_EPSILON) {
        return s_finished;
    }
    next_leg.move_from_pos_vel_accel(dt_s, target_pos, target_vel, target_accel);
    return get_time_remaining() <= next_leg._time ? true : s_finished;
}

void SCurve::advance_time(float dt_s)
{
    if (_num_segs != SEGMENTS_MAX) {
        _time = 0.0f;
        _time_carry = 0.0f;
        return;
    }
    if (!std::isfinite(dt_s) || dt_s < 0.0f) {
        // fminf(time + NaN, end) would jump the target to the destination.
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    // Compensated sum: past 65 536 s a 2.5 ms step is below half a unit in
    // the last place of the time and would be lost on every call. The
    // carry holds what the float time could not take yet.
    const float step = dt_s - _time_carry;
    const float sum = _time + step;
    _time_carry = (sum - _time) - step;
    _time = sum;
    const float end = _segment[SEG_DECEL_END].end_time;
    if (_time >= end) {
        _time = end;
        _time_carry = 0.0f;
    }
}

float SCurve::get_time_remaining() const
{
    if (_num_segs != SEGMENTS_MAX) {
        return 0.0f;
    }
    return _segment[SEG_DECEL_END].end_time - _time;
}

bool SCurve::finished() const
{
    if (_num_segs != SEGMENTS_MAX) {
        return true;
    }
    return _time >= _segment[SEG_DECEL_END].end_time || _position_sq >= _track.length_squared();
}

bool SCurve::valid() const
{
    if (_num_segs != SEGMENTS_MAX) {
        return false;
    }
    // An end velocity carries the rounding of the largest speed that went
    // into it (V0 + A0 t + J t^2 / 2), so a stop may round a little below 0.
    float speed_scale = 0.0f;
    for (uint8_t i = 0; i < SEGMENTS_MAX; i++) {
        speed_scale = fmaxf(speed_scale, fabsf(_segment[i].end_vel));
    }
    const float vel_tolerance = rounding_tolerance(speed_scale);
    for (uint8_t i = 0; i < SEGMENTS_MAX; i++) {
        const Segment &s = _segment[i];
        if (!std::isfinite(s.jerk_ref) || !std::isfinite(s.end_time) ||
            !std::isfinite(s.end_accel) || !std::isfinite(s.end_vel) || !std::isfinite(s.end_pos)) {
            return false;
        }
        if (!(s.end_vel > -vel_tolerance)) {
            return false;
        }
        if (i >= 1) {
            const Segment &prev = _segment[i - 1];
            if (s.end_time < prev.end_time - rounding_tolerance(prev.end_time) ||
                s.end_pos < prev.end_pos - rounding_tolerance(prev.end_pos)) {
                return false;
            }
        }
    }
    return fabsf(_segment[SEG_DECEL_END].end_accel) < FLT_EPSILON && ends_at_destination();
}

bool SCurve::ends_at_destination() const
{
    // Up to a few units in the last place for each of the 23 segments.
    const float length = _track.length();
    return _segment[SEG_DECEL_END].end_pos <= length + 64.0f * FLT_EPSILON * fmaxf(1.0f, length);
}

void SCurve::get_jerk_accel_vel_pos_at_time(float time_s, float &Jt_out, float &At_out,
                                            float &Vt_out, float &Pt_out) const
{
    if (_num_segs != SEGMENTS_MAX) {
        Jt_out = At_out = Vt_out = Pt_out = 0.0f;
        return;
    }
    uint8_t index = 0;
    while (index < SEGMENTS_MAX && _segment[index].end_time <= time_s) {
        index++;
    }

    State st;
    if (index == 0 || index == SEGMENTS_MAX) {
        // Before the leg or after it: coast with zero jerk from the nearest
        // end state.
        const Segment &from = _segment[index == 0 ? SEG_INIT : SEG_DECEL_END];
        st = const_jerk_state(time_s - from.end_time, 0.0f, from.end_accel, from.end_vel,
                              from.end_pos);
    } else {
        const Segment &prev = _segment[index - 1];
        const Segment &cur = _segment[index];
        const float t = time_s - prev.end_time;
        const float T = cur.end_time - prev.end_time;
        if (cur.seg_type == SegmentType::CONSTANT_JERK || T < FLT_EPSILON) {
            st = const_jerk_state(t, cur.jerk_ref, prev.end_accel, prev.end_vel, prev.end_pos);
        } else {
            st = ramp_jerk_state(t, T, cur.jerk_ref, cur.seg_type == SegmentType::POSITIVE_JERK,
                                 prev.end_accel, prev.end_vel, prev.end_pos);
        }
    }
    Jt_out = st.jerk;
    At_out = st.accel;
    Vt_out = st.vel;
    Pt_out = fmaxf(0.0f, st.pos);
}

void SCurve::calculate_path(float Sm, float Jm, float V0, float Am, float Vm, float L,
                            float &Jm_out, float &tj_out, float &t2_out, float &t4_out,
                            float &t6_out)
{
    Jm_out = tj_out = t2_out = t4_out = t6_out = 0.0f;

    // Written so that NaN limits are refused too.
    if (!(Sm >= FLT_EPSILON) || !(Jm >= FLT_EPSILON) || !(Am >= FLT_EPSILON) ||
        !(Vm >= FLT_EPSILON) || !(L >= FLT_EPSILON) || !std::isfinite(V0)) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    if (V0 >= Vm) {
        return;
    }

    const float Am_given = Am;
    float tj = Jm * HK_PI / (2.0f * Sm);
    Am = fminf(fminf(Am, (Vm - V0) / (2.0f * tj)), (L + 4.0f * V0 * tj) / (4.0f * tj * tj));
    float t2, t4, t6;
    if (fabsf(Am) < tj * Jm) {
        // The acceleration limit is reached before the jerk ramp ends.
        if (is_zero(V0)) {
            tj = fminf(fminf(tj, powf(L * HK_PI / (8.0f * Sm), 0.25f)),
                       fminf(powf(Vm * HK_PI / (4.0f * Sm), 1.0f / 3.0f),
                             sqrtf(Am_given * HK_PI / (2.0f * Sm))));
            Jm = 2.0f * Sm * tj / HK_PI;
            Am = tj * Jm;
        } else {
            Jm = Am / tj;
        }
        if (Vm <= V0 + 2.0f * Am * tj || L <= 4.0f * V0 * tj + 4.0f * Am * tj * tj) {
            t2 = t4 = 0.0f;
        } else {
            t2 = 0.0f;
            t4 = constant_accel_time(Am, Jm, tj, V0, Vm, L);
        }
        t6 = 0.0f;
    } else {
        const bool too_short =
            Vm < Am * tj + V0 + Am * Am / Jm ||
            L < Am * tj * tj + 2.0f * tj * V0 +
                    (2.0f * Am * Jm * V0 + 2.0f * Am * Am * Jm * tj + Am * Am * Am) / (Jm * Jm);
        if (too_short) {
            Am = short_profile_accel(Am, Jm, tj, V0, Vm, L);
            t2 = Am / Jm - tj;
            t4 = 0.0f;
        } else {
            t2 = Am / Jm - tj;
            t4 = constant_accel_time(Am, Jm, tj, V0, Vm, L);
        }
        t6 = t2;
    }

    Jm_out = Jm;
    tj_out = tj;
    t2_out = t2;
    t4_out = t4;
    t6_out = t6;
    const float outputs[] = {Jm, tj, t2, t4, t6};
    for (float v : outputs) {
        if (!std::isfinite(v) || v <= -FLT_EPSILON) {
            HK_INTERNAL_ERROR(invalid_arguments);
            Jm_out = t2_out = t4_out = t6_out = 0.0f;
            return;
        }
    }
}

void SCurve::add_segment(uint8_t &seg, float end_time, SegmentType seg_type, float jerk_ref,
                         float end_accel, float end_vel, float end_pos)
{
    if (seg >= SEGMENTS_MAX) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    _segment[seg] = {jerk_ref, seg_type, end_time, end_accel, end_vel, end_pos};
    seg++;
}

void SCurve::add_segment_const_jerk(uint8_t &seg, float tj, float J0)
{
    if (seg == 0 || seg >= SEGMENTS_MAX) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    const Segment &prev = _segment[seg - 1];
    if (tj < FLT_EPSILON) {
        add_segment(seg, prev.end_time, SegmentType::CONSTANT_JERK, J0, prev.end_accel,
                    prev.end_vel, prev.end_pos);
        return;
    }
    const State st = const_jerk_state(tj, J0, prev.end_accel, prev.end_vel, prev.end_pos);
    add_segment(seg, prev.end_time + tj, SegmentType::CONSTANT_JERK, J0, st.accel, st.vel, st.pos);
}

void SCurve::add_segment_incr_jerk(uint8_t &seg, float tj, float Jm)
{
    add_segment_ramp_jerk(seg, tj, Jm, SegmentType::POSITIVE_JERK);
}

void SCurve::add_segment_decr_jerk(uint8_t &seg, float tj, float Jm)
{
    add_segment_ramp_jerk(seg, tj, Jm, SegmentType::NEGATIVE_JERK);
}

void SCurve::add_segment_ramp_jerk(uint8_t &seg, float tj, float Jm, SegmentType ramp)
{
    if (seg == 0 || seg >= SEGMENTS_MAX) {
        HK_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    const Segment &prev = _segment[seg - 1];
    if (tj < FLT_EPSILON) {
        add_segment(seg, prev.end_time, SegmentType::CONSTANT_JERK, 0.0f, prev.end_accel,
                    prev.end_vel, prev.end_pos);
        return;
    }
    const State st = ramp_jerk_state(tj, tj, Jm, ramp == SegmentType::POSITIVE_JERK, prev.end_accel,
                                     prev.end_vel, prev.end_pos);
    add_segment(seg, prev.end_time + tj, ramp, Jm, st.accel, st.vel, st.pos);
}

void SCurve::add_segments_jerk(uint8_t &seg, float tj, float Jm, float Tcj)
{
    add_segment_incr_jerk(seg, tj, Jm);
    add_segment_const_jerk(seg, Tcj, Jm);
    add_segment_decr_jerk(seg, tj, Jm);
}

void SCurve::add_segments(float L)
{
    if (is_zero(L)) {
        return;
    }
    float Jm, tj, t2, t4, t6;
    calculate_path(_snap_max, _jerk_max, 0.0f, _accel_max, _vel_max, 0.5f * L, Jm, tj, t2, t4, t6);

    add_segments_jerk(_num_segs, tj, Jm, t2);
    add_segment_const_jerk(_num_segs, t4, 0.0f);
    add_segments_jerk(_num_segs, tj, -Jm, t6);
    _segment[SEG_ACCEL_END].end_accel = 0.0f;

    // The speed-change block, unused until the cruise speed changes.
    for (uint8_t i = SEG_ACCEL_END + 1; i <= SEG_SPEED_CHANGE_END; i++) {
        add_segment_const_jerk(_num_segs, 0.0f, 0.0f);
    }

    // Cruise over what the acceleration and deceleration leave.
    const Segment &seg14 = _segment[SEG_SPEED_CHANGE_END];
    const float Tcv = fmaxf(0.0f, (L - 2.0f * seg14.end_pos) / seg14.end_vel);
    add_segment_const_jerk(_num_segs, Tcv, 0.0f);

    add_segments_jerk(_num_segs, tj, -Jm, t6);
    add_segment_const_jerk(_num_segs, t4, 0.0f);
    add_segments_jerk(_num_segs, tj, Jm, t2);
    _segment[SEG_DECEL_END].end_accel = 0.0f;
    _segment[SEG_DECEL_END].end_vel = 0.0f;
}

float SCurve::end_time_of(uint8_t index) const
{
    return _num_segs == SEGMENTS_MAX ? _segment[index].end_time : 0.0f;
}

void SCurve::add_zero_length_copies(uint8_t from, uint8_t to)
{
    const Segment &src = _segment[from - 1];
    for (uint8_t i = from; i <= to; i++) {
        _segment[i] = {0.0f,       SegmentType::CONSTANT_JERK, src.end_time, 0.0f, src.end_vel,
                       src.end_pos};
    }
}

void SCurve::add_decel_segments(float Jm, float tj, float t2, float t4, float t6)
{
    uint8_t seg = SEG_CONST + 1;
    add_segments_jerk(seg, tj, -Jm, t6);
    add_segment_const_jerk(seg, t4, 0.0f);
    add_segments_jerk(seg, tj, Jm, t2);
}

bool SCurve::plan_decel_mirrored(float end_speed, float cruise_speed, float distance)
{
    float Jm, tj, t2, t4, t6;
    calculate_path(_snap_max, _jerk_max, end_speed, _accel_max, cruise_speed, distance, Jm, tj, t2,
                   t4, t6);
    add_decel_segments(Jm, tj, t2, t4, t6);
    shift_tail();
    return ends_at_destination();
}

bool SCurve::replay_decel(const Segment (&old)[SEGMENTS_MAX])
{
    uint8_t seg = SEG_CONST + 1;
    for (uint8_t i = SEG_CONST + 1; i <= SEG_DECEL_END; i++) {
        const float duration = old[i].end_time - old[i - 1].end_time;
        if (old[i].seg_type == SegmentType::CONSTANT_JERK) {
            add_segment_const_jerk(seg, duration, old[i].jerk_ref);
        } else {
            add_segment_ramp_jerk(seg, duration, old[i].jerk_ref, old[i].seg_type);
        }
    }
    shift_tail();
    return ends_at_destination();
}

bool SCurve::plan_decel_lowest(float end_speed, float cruise_speed, float distance)
{
    // A larger end speed needs a shorter deceleration. `high` always fits
    // (at the cruise speed there is nothing to do), `low` does not.
    float low = end_speed;
    float high = cruise_speed;
    for (uint8_t i = 0; i < DECEL_SEARCH_STEPS; i++) {
        const float mid = 0.5f * (low + high);
        if (plan_decel_mirrored(mid, cruise_speed, distance)) {
            high = mid;
        } else {
            low = mid;
        }
    }
    if (!(high < cruise_speed)) {
        return false;
    }
    return plan_decel_mirrored(high, cruise_speed, distance);
}

bool SCurve::plan_decel(float end_speed, float cruise_speed, float distance)
{
    if (plan_decel_mirrored(end_speed, cruise_speed, distance) || end_speed <= 0.0f) {
        return ends_at_destination();
    }
    float Jm, tj, t2, t4, t6;
    // Mirrored from a moving end speed the jerk ramps keep their full
    // length and may run past the destination; planned from rest they fit
    // the distance, at the cost of a lower end speed.
    calculate_path(_snap_max, _jerk_max, 0.0f, _accel_max, cruise_speed, distance, Jm, tj, t2, t4,
                   t6);
    add_decel_segments(Jm, tj, t2, t4, t6);
    shift_tail();
    return ends_at_destination();
}

void SCurve::shift_tail()
{
    Segment &last = _segment[SEG_DECEL_END];
    last.end_accel = 0.0f;
    last.end_vel = fmaxf(0.0f, last.end_vel);
    const float remaining = fmaxf(0.0f, _track.length() - last.end_pos);
    if (remaining <= 0.0f) {
        return;
    }
    // A cruise at zero speed cannot cover it: the time becomes infinite and
    // the plan fails valid().
    const float dt = remaining / _segment[SEG_CONST].end_vel;
    for (uint8_t i = SEG_CONST; i <= SEG_DECEL_END; i++) {
        _segment[i].end_time += dt;
        _segment[i].end_pos += remaining;
    }
}

void SCurve::fail_plan()
{
    HK_INTERNAL_ERROR(invalid_arguments);
    init();
}

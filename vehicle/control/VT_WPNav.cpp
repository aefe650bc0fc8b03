/*
 * Plans a drive between two locations and turns it, once per update(), into a desired speed, turn
 * rate and lateral acceleration. init() pushes the limits into the position controller, and a
 * destination call then moves origin and destination on and either plans S-curves or selects input
 * shaping. Each update() first checks that driving is possible, then refreshes distance, bearing
 * and speed limit, moves the position controller's target unless a pivot is running, and reads the
 * outputs back. The destination calls and update() share the curves, the reached flag and the time
 * of the last update, and together these decide whether a new leg continues from the old
 * destination or restarts from the stopping point.
 */
#include "vehicle/control/VT_WPNav.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/InternalErrorReport.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/control/VT_PosControl.hpp"

#include <cmath>
#include <cstddef>

namespace {

// Smaller values count as zero here. This guards the divisions and lets a parameter of 0 mean "not
// set".
constexpr float SMALL = 1.1920929e-7f;
constexpr float GRAVITY_M_S2 = 9.80665f;
constexpr float RAD_TO_DEG = 57.29578f;
// init() raises a lower speed to this floor, whereas set_speed_max() refuses one.
constexpr float SPEED_MIN_M_S = 0.05f;
// Snap limit of the legs' S-curves, m/s⁴.
constexpr float SCURVE_SNAP_MAX = 15.0f;
// Used when the speed controller has no acceleration limit, m/s².
constexpr float ACCEL_WITHOUT_LIMIT = 20.0f;

// North and east (m) of loc from the estimate's origin.
bool vector_from_origin_m(const Location &loc, Vector3<float> &out_m)
{
    // The origin query fills centimetres, so 1250 becomes 12.5 m. The third component stays 0
    // because the legs are planned flat.
    Vector2<float> ne_cm;
    if (!loc.get_vector_xy_from_origin_NE(ne_cm)) {
        return false;
    }
    out_m = Vector3<float>(ne_cm.x * 0.01f, ne_cm.y * 0.01f, 0.0f);
    return true;
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The class has virtual methods and so is not standard layout, which is why the offsetof warning
// is silenced around this table. PIVOT_ refers to the nested table of VT_PivotTurn, and the
// nameless HK_PARAM_NONE entry closes the list. The defaults are repeated in the constructor, so
// change both together.
const HK_Param::GroupInfo VT_WPNav::var_info[] = {
    {"SPEED", offsetof(VT_WPNav, _speed_default), {2.0f}, 0, 1, HK_PARAM_FLOAT},
    {"RADIUS", offsetof(VT_WPNav, _radius), {2.0f}, 0, 2, HK_PARAM_FLOAT},
    {"PIVOT_",
     offsetof(VT_WPNav, _pivot),
     {VT_PivotTurn::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     8,
     HK_PARAM_GROUP},
    {"ACCEL", offsetof(VT_WPNav, _accel_max), {0.0f}, 0, 9, HK_PARAM_FLOAT},
    {"JERK", offsetof(VT_WPNav, _jerk_max), {0.0f}, 0, 10, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

// _pivot is declared before _atc and is therefore constructed first. It must take the parameter
// atc, because the member _atc is not bound yet at that point.
VT_WPNav::VT_WPNav(VT_AttitudeControl &atc, VT_PosControl &psc) : _pivot(atc), _atc(atc), _psc(psc)
{
    _speed_default.set(2.0f);
    _radius.set(2.0f);
    _accel_max.set(0.0f);
    _jerk_max.set(0.0f);
}

void VT_WPNav::init_scurves()
{
    _scurve_prev_leg.init();
    _scurve_this_leg.init();
    _scurve_next_leg.init();
}

bool VT_WPNav::init(float speed_max_m_s)
{
    float speed = speed_max_m_s >= SMALL ? speed_max_m_s : _speed_default.get();
    speed = speed > SPEED_MIN_M_S ? speed : SPEED_MIN_M_S;
    _base_speed_max = speed;

    // The smaller of the speed controller's acceleration and deceleration limits applies to both
    // ends of a leg, and ACCEL can only lower it. With limits of 1 and 2 and ACCEL 0.5 the result
    // is 0.5 m/s²; with ACCEL 3 it stays 1. A JERK of 0 takes the same number as the acceleration.
    const float atc_accel = _atc.get_accel_max() > 0.0f ? _atc.get_accel_max() : 0.0f;
    float accel = _atc.get_decel_max() < atc_accel ? _atc.get_decel_max() : atc_accel;
    if (accel < SMALL) {
        accel = ACCEL_WITHOUT_LIMIT;
    }
    if (_accel_max.get() >= SMALL && _accel_max.get() < accel) {
        accel = _accel_max.get();
    }
    const float jerk = _jerk_max.get() >= SMALL ? _jerk_max.get() : accel;
    const float lat_accel = _atc.get_turn_lat_accel_max_g() * GRAVITY_M_S2;
    _psc.set_limits(_base_speed_max, accel, lat_accel, jerk);

    init_scurves();
    _track_scalar_dt = 1.0f;
    _reached_destination = false;
    _fast_waypoint = false;
    _pivot_at_next_wp = false;
    // Stays false even when the stopping point is found below, so update() holds the vehicle
    // stopped until a destination is set.
    _orig_and_dest_valid = false;
    _pivot.check_activation(0.0f, false);
    _pivot.enable(_pivot.enabled());

    Location stop;
    const bool ok = get_stopping_location(stop);
    if (ok) {
        _origin = stop;
        _destination = stop;
    }
    _nudge_speed_max = 0.0f;
    return ok;
}

bool VT_WPNav::is_active() const
{
    // 0 means no update has run yet. The unsigned difference stays right when the millisecond
    // counter wraps.
    return _last_update_ms != 0 && HK_HAL::millis() - _last_update_ms < ACTIVE_TIMEOUT_MS;
}

bool VT_WPNav::set_speed_max(float speed_max_m_s)
{
    if (speed_max_m_s < SPEED_MIN_M_S) {
        return false;
    }
    // Only stored here. update_speed_max() passes it on to the position controller and the curves
    // during a later update().
    _base_speed_max = speed_max_m_s;
    return true;
}

void VT_WPNav::set_nudge_speed_max(float nudge_speed_max_m_s)
{
    _nudge_speed_max = nudge_speed_max_m_s;
}

void VT_WPNav::set_turn_params(float turn_radius_m, bool pivot_possible)
{
    // A radius of 0 leaves RADIUS alone to decide the corner size in
    // advance_wp_target_along_track().
    _turn_radius = pivot_possible ? 0.0f : turn_radius_m;
    _pivot.enable(pivot_possible);
}

bool VT_WPNav::get_stopping_location(Location &stopping_loc) const
{
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    if (!in.have_location) {
        return false;
    }
    // Without a velocity the vehicle is taken to be at rest and its present location is the
    // answer.
    stopping_loc = in.location;
    const float vn = in.have_velocity ? in.vel_north_m_s : 0.0f;
    const float ve = in.have_velocity ? in.vel_east_m_s : 0.0f;
    const float v = sqrtf(vn * vn + ve * ve);
    // Moves the location along the unit velocity by the stopping distance. At 3 m/s north and 4
    // m/s east v is 5, so a distance of 2 m gives 1.2 m north and 1.6 m east. The test avoids
    // dividing by zero at standstill.
    if (v >= SMALL) {
        const float d = _atc.get_stopping_distance(v);
        stopping_loc.offset(vn / v * d, ve / v * d);
    }
    return true;
}

void VT_WPNav::set_origin_and_destination_to_stopping_point()
{
    Location stop;
    if (get_stopping_location(stop)) {
        _origin = stop;
        _destination = stop;
        _orig_and_dest_valid = true;
    }
}

bool VT_WPNav::set_desired_location_to_stopping_location()
{
    Location stop;
    if (!get_stopping_location(stop)) {
        return false;
    }
    return set_desired_location(stop);
}

bool VT_WPNav::set_desired_location(const Location &destination, Location next)
{
    // A leg given while the last one is still driven restarts from where
    // the vehicle can stop.
    if (!is_active() || !_reached_destination || _path_mode != PathMode::TRACK) {
        Location stop;
        if (!get_stopping_location(stop)) {
            return false;
        }
        _origin = stop;
        _destination = stop;
        init_scurves();
    }
    // The finished leg becomes the previous one and its end the new origin: after driving A to B,
    // a call with C gives the leg B to C. The shift has to precede the bearing update, since the
    // pivot heading below is taken from that bearing.
    _scurve_prev_leg = _scurve_this_leg;
    _origin = _destination;
    _destination = destination;
    _orig_and_dest_valid = true;
    _reached_destination = false;
    update_distance_and_bearing_to_destination();

    if (!_fast_waypoint) {
        _pivot.check_activation(0.0f, false);
        _pivot.enable(_pivot.enabled());
        // A reversed vehicle points its tail at the destination: a bearing of 270 degrees gives
        // 450, wrapped to 90. _pivot_at_next_wp still holds the decision made when the previous
        // leg was set, so it must not be cleared before this check.
        const float heading_deg = wrap_360(_wp_bearing_cd * 0.01f + (_reversed ? 180.0f : 0.0f));
        _pivot.check_activation(heading_deg, _pivot_at_next_wp);
    }

    Vector3<float> origin_m;
    Vector3<float> dest_m;
    if (!vector_from_origin_m(_origin, origin_m) || !vector_from_origin_m(_destination, dest_m)) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return false;
    }
    // When the last corner was blended, the curve planned then as the next leg is carried over
    // with whatever progress it holds. Calculating it anew would start the leg from its beginning.
    if (_fast_waypoint && !_scurve_next_leg.finished()) {
        _scurve_this_leg = _scurve_next_leg;
    } else {
        const float speed = _psc.get_speed_max();
        _scurve_this_leg.calculate_track(origin_m, dest_m, speed, speed, speed,
                                         _psc.get_accel_max(), _psc.get_accel_max(),
                                         SCURVE_SNAP_MAX, _psc.get_jerk_max());
    }
    _scurve_next_leg.init();
    _fast_waypoint = false;
    _pivot_at_next_wp = false;

    _next_destination = next;
    if (next.initialised()) {
        // The change of course at the destination. A leg at 350 degrees followed by one at 10
        // differs by -340, which wraps to a 20 degree corner.
        const float corner_deg =
            _origin.initialised() && _destination.initialised()
                ? wrap_180((_destination.get_bearing(next) - _origin.get_bearing(_destination)) *
                           RAD_TO_DEG)
                : 0.0f;
        // If the corner calls for a pivot, no next curve is planned and _fast_waypoint stays
        // false, so this leg ends at the destination instead of blending past it.
        _pivot_at_next_wp = _pivot.would_activate(corner_deg);
        if (!_pivot_at_next_wp) {
            Vector3<float> next_m;
            if (!vector_from_origin_m(next, next_m)) {
                HK_INTERNAL_ERROR(flow_of_ctrl);
                return false;
            }
            const float speed = _psc.get_speed_max();
            _scurve_next_leg.calculate_track(dest_m, next_m, speed, speed, speed,
                                             _psc.get_accel_max(), _psc.get_accel_max(),
                                             SCURVE_SNAP_MAX, _psc.get_jerk_max());
            _fast_waypoint = true;
        }
    }
    _path_mode = PathMode::TRACK;
    update_distance_and_bearing_to_destination();
    return true;
}

bool VT_WPNav::set_desired_location_expect_fast_update(const Location &destination)
{
    // Unlike set_desired_location(), an unfinished leg is no reason to restart, because the
    // destination is expected to move before it is reached. Only an idle navigator or a change
    // from the track mode starts again from the stopping point.
    if (!is_active() || _path_mode != PathMode::FAST_UPDATE) {
        Location stop;
        if (!get_stopping_location(stop)) {
            return false;
        }
        _origin = stop;
        _destination = stop;
    }
    _origin = _destination;
    _destination = destination;
    _orig_and_dest_valid = true;
    _reached_destination = false;
    update_distance_and_bearing_to_destination();
    _pivot.check_activation(_wp_bearing_cd * 0.01f, false);
    _path_mode = PathMode::FAST_UPDATE;
    return true;
}

bool VT_WPNav::set_desired_location_NED(const Vector3<float> &destination)
{
    // Location takes centimetres here, so 12.5 m is passed as 1250. The height is 0 because
    // navigation is horizontal.
    const Location dest(Vector3<float>(destination.x * 100.0f, destination.y * 100.0f, 0.0f),
                        Location::AltFrame::ABOVE_ORIGIN);
    if (!dest.initialised()) {
        return false;
    }
    return set_desired_location(dest);
}

bool VT_WPNav::set_desired_location_NED(const Vector3<float> &destination,
                                        const Vector3<float> &next)
{
    const Location dest(Vector3<float>(destination.x * 100.0f, destination.y * 100.0f, 0.0f),
                        Location::AltFrame::ABOVE_ORIGIN);
    const Location next_loc(Vector3<float>(next.x * 100.0f, next.y * 100.0f, 0.0f),
                            Location::AltFrame::ABOVE_ORIGIN);
    if (!dest.initialised() || !next_loc.initialised()) {
        return false;
    }
    return set_desired_location(dest, next_loc);
}

void VT_WPNav::stop_outputs(float dt_s)
{
    // The speed ramps down through the speed controller's limit, while the turn demands drop to
    // zero at once.
    _desired_speed = _atc.get_desired_speed_accel_limited(0.0f, dt_s);
    _desired_turn_rate = 0.0f;
    _desired_lat_accel = 0.0f;
    _cross_track_error = 0.0f;
}

bool VT_WPNav::stop_if_unable(float dt_s)
{
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    float speed = 0.0f;
    // The speed value itself is not used; the call only shows whether a speed is available. This
    // exit comes before update() records its time, so after 100 ms of it the navigator counts as
    // inactive and the next leg starts from the stopping point.
    if (!in.soft_armed || !_orig_and_dest_valid || !in.have_location ||
        !_atc.get_forward_speed(speed)) {
        stop_outputs(dt_s);
        return true;
    }
    return false;
}

void VT_WPNav::update(float dt_s)
{
    if (stop_if_unable(dt_s)) {
        return;
    }
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    if (!is_active()) {
        float speed = 0.0f;
        (void)_atc.get_forward_speed(speed);
        _desired_speed = speed;
    }
    const uint32_t now = HK_HAL::millis();
    // A clock reading of 0 is stored as 1, because 0 stands for "never updated" in is_active().
    _last_update_ms = now == 0 ? 1 : now;
    update_distance_and_bearing_to_destination();
    update_speed_max();
    // During a pivot the target stands still, so it cannot run away from a vehicle that is only
    // turning. The steering step below still runs.
    if (!_pivot.active()) {
        if (_path_mode == PathMode::TRACK) {
            advance_wp_target_along_track(in.location, dt_s);
        } else {
            update_psc_input_shaping(dt_s);
        }
    }
    update_steering_and_speed(in.location, dt_s);
}

void VT_WPNav::update_distance_and_bearing_to_destination()
{
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    if (!in.have_location || !_orig_and_dest_valid) {
        _distance_to_destination = 0.0f;
        _wp_bearing_cd = 0.0f;
        return;
    }
    _distance_to_destination = in.location.get_distance(_destination);
    // Radians to hundredths of a degree: a quarter turn of 1.5708 becomes 9000.
    _wp_bearing_cd = wrap_360_cd(in.location.get_bearing(_destination) * RAD_TO_DEG * 100.0f);
}

void VT_WPNav::update_speed_max()
{
    // The nudge can raise the speed but not lower it: base 2 and nudge 3 give 3, base 2 and nudge
    // 1 give 2.
    const float speed = _base_speed_max > _nudge_speed_max ? _base_speed_max : _nudge_speed_max;
    const uint32_t now = HK_HAL::millis();
    // Compares with the speed last applied, so a change that comes too soon is not lost but taken
    // up by a later loop, once 500 ms have passed since the last one. The curves are adjusted
    // along with the controller so that target and limit agree.
    if (std::fabs(speed - _psc.get_speed_max()) < SMALL ||
        now - _last_speed_update_ms < SPEED_CHANGE_MIN_MS) {
        return;
    }
    _last_speed_update_ms = now;
    _psc.set_limits(speed, _psc.get_accel_max(), _psc.get_lat_accel_max(), _psc.get_jerk_max());
    _scurve_this_leg.set_speed_max(speed, speed, speed);
    _scurve_next_leg.set_speed_max(speed, speed, speed);
}

void VT_WPNav::advance_wp_target_along_track(const Location &current, float dt_s)
{
    const VT_AttitudeControl::Inputs &in = _atc.inputs();
    Vector3<float> origin_m;
    if (!in.have_position || !in.have_velocity || !vector_from_origin_m(_origin, origin_m)) {
        return;
    }
    // How well the vehicle keeps up sets how fast the target moves on.
    float scalar_target = 1.0f;
    const Vector2<float> desired_vel = _psc.get_desired_velocity();
    const float desired_len = desired_vel.length();
    // With no desired velocity, as at rest, there is no direction to measure along and the target
    // scale stays 1.
    if (desired_len >= SMALL) {
        const Vector2<float> u = desired_vel / desired_len;
        const Vector2<float> err = _psc.get_pos_error();
        const float e = err.x * u.x + err.y * u.y;
        const float v = in.vel_north_m_s * u.x + in.vel_east_m_s * u.y;
        // Compares the speed along the track, less the correction for the position error, with the
        // desired speed. At 2 m/s desired and driven, 1 m behind and a gain of 0.2, this is (2 -
        // 0.2) / 2 + 0.05 = 0.95. The lower bound of 0.1 keeps the target creeping on when the
        // vehicle is stuck.
        scalar_target = (v - _psc.get_pos_p() * e) / desired_len + 0.05f;
        scalar_target = HK_CONSTRAIN_FLOAT(scalar_target, 0.1f, _track_speed_boost ? 5.0f : 1.0f);
    }
    // Time constant of a low-pass filter that keeps the target from changing pace abruptly.
    // Acceleration 1 and jerk 2 give 0.5 s, so a 0.02 s loop closes 4 % of the gap.
    const float tau =
        _psc.get_jerk_max() >= SMALL ? _psc.get_accel_max() / _psc.get_jerk_max() : 1.0f;
    _track_scalar_dt += (scalar_target - _track_scalar_dt) * dt_s / (tau >= SMALL ? tau : 1.0f);

    Vector3<float> target_pos = origin_m;
    Vector3<float> target_vel;
    Vector3<float> target_accel;
    // The larger radius wins, so a corner is not planned tighter than the vehicle can turn: RADIUS
    // 2 with a turn radius of 3 gives 3.
    const float corner_radius = _turn_radius > _radius.get() ? _turn_radius : _radius.get();
    const bool done = _scurve_this_leg.advance_target_along_track(
        _scurve_prev_leg, _scurve_next_leg, corner_radius, _psc.get_lat_accel_max(), _fast_waypoint,
        _track_scalar_dt * dt_s, target_pos, target_vel, target_accel);

    // init() places the targets at the vehicle, so it has to run before the new targets are stored
    // or it would overwrite them.
    if (!_psc.is_active() && !_psc.init()) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
    }
    _psc.set_pos_vel_accel_target(Vector2<float>(target_pos.x, target_pos.y),
                                  Vector2<float>(target_vel.x, target_vel.y),
                                  Vector2<float>(target_accel.x, target_accel.y));
    // The flag latches until the next leg is set. A finished curve is enough on a blended corner;
    // otherwise the vehicle itself must be within RADIUS or past the finish line, as it may still
    // trail the target.
    if (!_reached_destination && done) {
        _reached_destination = _fast_waypoint ||
                               current.get_distance(_destination) <= _radius.get() ||
                               current.past_interval_finish_line(_origin, _destination);
    }
}

void VT_WPNav::update_psc_input_shaping(float dt_s)
{
    Vector3<float> dest_m;
    if (!vector_from_origin_m(_destination, dest_m)) {
        return;
    }
    if (!_psc.is_active() && !_psc.init()) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
    }
    const Vector2<float> dest(dest_m.x, dest_m.y);
    _psc.input_pos_target(dest, dt_s);
    const Vector2<float> diff = _psc.get_pos_target() - dest;
    // 1e-4 m² means within 1 cm. The shaped target must have arrived first, and then the vehicle
    // must be within RADIUS of it.
    if (!_reached_destination && diff.length_squared() < 1e-4f) {
        _reached_destination = _psc.get_pos_error().length() <= _radius.get();
    }
}

float VT_WPNav::calc_crosstrack_error(const Location &loc) const
{
    const Vector2<float> leg = _origin.get_distance_NE(_destination);
    const float len = leg.length();
    // Origin and destination coincide, so there is no direction to measure against and the plain
    // distance is used.
    if (len < 1e-6f) {
        return loc.get_distance(_destination);
    }
    const Vector2<float> to_vehicle = _origin.get_distance_NE(loc);
    // The cross product divided by the leg's length is the distance from the endless line through
    // the leg. For a leg 10 m north and a vehicle 4 m north and 3 m east of the origin its size is
    // 30 / 10 = 3 m.
    return (to_vehicle.x * leg.y - to_vehicle.y * leg.x) / len;
}

void VT_WPNav::update_steering_and_speed(const Location &current, float dt_s)
{
    _cross_track_error = calc_crosstrack_error(current);
    _psc.set_reversed(_reversed);
    // Runs during a pivot as well, so the position controller stays active and keeps its targets.
    // Its outputs are then replaced below.
    _psc.update(dt_s);
    if (_pivot.active()) {
        _desired_speed = _atc.get_desired_speed_accel_limited(0.0f, dt_s);
        _desired_heading_cd = wrap_360_cd(_wp_bearing_cd + (_reversed ? 18000.0f : 0.0f));
        // Turning waits until the commanded speed has ramped down to zero, so the vehicle does not
        // swing round while still being driven.
        _desired_turn_rate = std::fabs(_desired_speed) < SMALL
                                 ? _pivot.get_turn_rate_rads(_desired_heading_cd * 0.01f, dt_s)
                                 : 0.0f;
        _desired_lat_accel = 0.0f;
        return;
    }
    _desired_speed = _psc.get_desired_speed();
    _desired_turn_rate = _psc.get_desired_turn_rate();
    _desired_lat_accel = _psc.get_desired_lat_accel();
}

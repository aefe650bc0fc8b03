// SCurve: the motion along one straight leg between two points, planned
// as 23 timed segments with smoothly changing jerk.
//
// The leg accelerates from its start speed to a cruise speed, cruises and
// decelerates to its end speed without exceeding the snap, jerk,
// acceleration and speed limits it was given. Jerk ramps are raised
// cosines, so the snap stays bounded. Waypoint navigation keeps one SCurve
// for the previous, current and next leg, advances along them every control
// step and adds their target position, velocity and acceleration into one
// set of target vectors. Start, end and cruise speed may change after the
// leg was planned, also while it is being driven.
//
// Segment layout of a planned leg (indices):
//   0       the start state
//   1-3     jerk up (increasing, constant, decreasing jerk)
//   4       constant acceleration
//   5-7     jerk down, ending at the cruise speed with zero acceleration
//   8-14    a block for a later change of cruise speed (zero length until
//           used)
//   15      cruise at constant speed
//   16-18   jerk down
//   19      constant deceleration
//   20-22   jerk up, ending at the end speed with zero acceleration
//
// Every plan that fails valid() raises "invalid arguments" and resets the
// curve to incomplete with init(): evaluation then gives zeros and
// finished() is true, so the caller moves on. Degenerate input (zero-length
// track, zero limits) leaves the curve incomplete without segments.
//
// Closed-form single-precision arithmetic on a fixed array; no allocation,
// no blocking. Not locked: owned and stepped by the navigation code in the
// main loop.
#pragma once

#include <cstdint>

#include "core/math/Vector3.hpp"

class SCurve {
public:
    static constexpr uint8_t SEGMENTS_MAX = 23;

    enum class SegmentType : uint8_t {
        CONSTANT_JERK = 0,
        POSITIVE_JERK = 1, // raised cosine from 0 to the jerk reference
        NEGATIVE_JERK = 2, // raised cosine from the jerk reference to 0
    };

    // One segment; its start state is the previous segment's end state.
    struct Segment {
        float jerk_ref; // m/s^3
        SegmentType seg_type;
        float end_time;  // s from the start of the leg
        float end_accel; // m/s^2 along the track
        float end_vel;   // m/s along the track
        float end_pos;   // m along the track
    };

    // Zero track, incomplete.
    SCurve();

    // Zeroes the limits, time and position, leaves only segment 0 (all
    // zero) and zeroes the track: the leg is incomplete.
    void init();

    // Plans the leg from origin to destination (m, NED or any consistent
    // frame) with horizontal speed speed_xy, vertical speeds speed_up and
    // speed_down (m/s), accelerations accel_xy and accel_z (m/s^2) and the
    // snap and jerk maxima (m/s^4, m/s^3). A zero-length track leaves the
    // leg incomplete; a limit below FLT_EPSILON raises "invalid arguments"
    // and leaves it incomplete.
    void calculate_track(const Vector3<float> &origin, const Vector3<float> &destination,
                         float speed_xy, float speed_up, float speed_down, float accel_xy,
                         float accel_z, float snap_maximum, float jerk_maximum);

    // Sets the speed and acceleration maxima along the track from origin to
    // destination: the kinematic limit of the track direction.
    void set_kinematic_limits(const Vector3<float> &origin, const Vector3<float> &destination,
                              float speed_xy, float speed_up, float speed_down, float accel_xy,
                              float accel_z);

    // Replans the start of the leg for a start speed (m/s), held at the
    // cruise speed. Returns the start speed used, 0 for an incomplete leg
    // or a failed plan. The end speed becomes 0 (set it again afterwards).
    // A negative or non-finite speed raises "invalid arguments" and keeps
    // the plan (the current start speed is returned).
    float set_origin_speed_max(float speed);

    // Replans the end of the leg for an end speed (m/s), held at the cruise
    // speed. The deceleration may use all of the leg after the acceleration
    // and after the point reached. Nothing for an incomplete leg or an
    // unchanged end speed; the old deceleration stays when the new one
    // would not end by the destination.
    void set_destination_speed_max(float speed);

    // Changes the cruise speed from the speed limits (m/s), also while the
    // leg is driven. Once deceleration has begun only the stored maximum
    // changes. The leg never ends faster than before the change: a new
    // deceleration that does not fit is replaced by the old one or by the
    // lowest end speed that fits, and failing both the old plan stays.
    // Non-finite speeds raise "invalid arguments" and change nothing.
    void set_speed_max(float speed_xy, float speed_up, float speed_down);

    // Advances the leg by dt_s and adds its position, velocity and
    // acceleration (relative to the leg's origin) to the three vectors.
    void move_from_pos_vel_accel(float dt_s, Vector3<float> &pos, Vector3<float> &vel,
                                 Vector3<float> &accel);
    // The same, with the position relative to the leg's destination.
    void move_to_pos_vel_accel(float dt_s, Vector3<float> &pos, Vector3<float> &vel,
                               Vector3<float> &accel);
    // Adds the state at time_s (s from the leg start) without advancing.
    void move_from_time_pos_vel_accel(float time_s, Vector3<float> &pos, Vector3<float> &vel,
                                      Vector3<float> &accel) const;

    // Called on the current leg each step: moves the previous leg (relative
    // to its destination), this leg and, once it has started, the next one,
    // accumulating their targets relative to this leg's origin. With
    // fast_waypoint the next leg starts early when the blended path would
    // stay within wp_radius (m) of the waypoint and below both legs' speed
    // maxima and accel_corner (m/s^2). Returns true when this leg is done:
    // finished, or overtaken by the next leg's time.
    bool advance_target_along_track(SCurve &prev_leg, SCurve &next_leg, float wp_radius_m,
                                    float accel_corner, bool fast_waypoint, float dt_s,
                                    Vector3<float> &target_pos, Vector3<float> &target_vel,
                                    Vector3<float> &target_accel);

    // Time along the leg, held at its end (0 for an incomplete leg). The
    // steps are summed with compensation, so small steps keep adding up on
    // legs longer than 65 536 s. A negative or non-finite step raises
    // "invalid arguments" and leaves the time unchanged.
    void advance_time(float dt_s);
    // Seconds to the end of the leg; 0 for an incomplete leg.
    float get_time_remaining() const;
    // True at or past the end, once the distance moved reaches the track
    // length, and always for an incomplete leg.
    bool finished() const;
    // True for a complete leg whose segments are finite, non-negative in
    // speed, monotone in time and position (within a few units in the last
    // place of each value, for speeds of the leg's largest speed) and ending without acceleration,
    // not beyond the destination.
    bool valid() const;

    // Jerk, acceleration, velocity and position along the track at time_s.
    // All zero for an incomplete leg; extrapolated with zero jerk before
    // and after the leg; a negative position is returned as 0.
    void get_jerk_accel_vel_pos_at_time(float time_s, float &Jt_out, float &At_out, float &Vt_out,
                                        float &Pt_out) const;

    // The jerk Jm_out, jerk-ramp time tj_out and the times t2 (constant
    // jerk while acceleration rises), t4 (constant acceleration) and t6
    // (constant jerk while acceleration falls) that take the speed from V0
    // towards Vm within distance L under snap Sm, jerk Jm and acceleration
    // Am. All zero when V0 >= Vm. A limit below FLT_EPSILON, or a result
    // that is not finite or negative, raises "invalid arguments" and gives
    // zeros (tj is kept in the second case).
    static void calculate_path(float Sm, float Jm, float V0, float Am, float Vm, float L,
                               float &Jm_out, float &tj_out, float &t2_out, float &t4_out,
                               float &t6_out);

    // Segment builders. Each appends segment `seg` (then increments it),
    // starting from the previous segment's end state. A segment past the
    // last raises "invalid arguments" and is not written.
    void add_segment(uint8_t &seg, float end_time, SegmentType seg_type, float jerk_ref,
                     float end_accel, float end_vel, float end_pos);
    void add_segment_const_jerk(uint8_t &seg, float tj, float J0);
    void add_segment_incr_jerk(uint8_t &seg, float tj, float Jm);
    void add_segment_decr_jerk(uint8_t &seg, float tj, float Jm);
    // Increasing jerk for tj, constant jerk for Tcj, decreasing for tj.
    void add_segments_jerk(uint8_t &seg, float tj, float Jm, float Tcj);
    // The whole leg of length L (m) from rest to rest; nothing for a zero L.
    void add_segments(float L);

    // Inspection.
    uint8_t num_segs() const { return _num_segs; }
    const Segment &segment(uint8_t index) const { return _segment[index]; }
    float time() const { return _time; }
    float vel_max() const { return _vel_max; }
    float accel_max() const { return _accel_max; }
    float snap_max() const { return _snap_max; }
    float jerk_max() const { return _jerk_max; }
    const Vector3<float> &track() const { return _track; }

private:
    // A rising (POSITIVE_JERK) or falling (NEGATIVE_JERK) raised-cosine
    // ramp of duration tj to or from Jm.
    void add_segment_ramp_jerk(uint8_t &seg, float tj, float Jm, SegmentType ramp);
    // The end time of segment `index` for a complete leg, else 0.
    float end_time_of(uint8_t index) const;
    // Fills segments from..to (inclusive) with zero-length copies of
    // segment from-1's end state (zero jerk and acceleration).
    void add_zero_length_copies(uint8_t from, uint8_t to);
    // Segments 16-22 from a calculate_path result: the deceleration that
    // mirrors an acceleration from the end speed.
    void add_decel_segments(float Jm, float tj, float t2, float t4, float t6);
    // Segments 16-22 and the tail shift for a deceleration from
    // cruise_speed to end_speed within `distance`; planned as from rest
    // when the ramps from a moving end speed would run past the
    // destination. Returns whether the leg then ends by the destination.
    bool plan_decel(float end_speed, float cruise_speed, float distance);
    // Segments 16-22 and the tail shift for the deceleration that mirrors
    // an acceleration from end_speed to cruise_speed within `distance`.
    // Returns whether the leg then ends by the destination.
    bool plan_decel_mirrored(float end_speed, float cruise_speed, float distance);
    // Segments 16-22 with the durations, types and jerks of `old`'s, then
    // the tail shift. Returns whether the leg ends by the destination.
    bool replay_decel(const Segment (&old)[SEGMENTS_MAX]);
    // The mirrored deceleration to the lowest end speed between end_speed
    // and cruise_speed that ends by the destination (found by halving).
    // False, with nothing planned, when only the cruise speed fits.
    bool plan_decel_lowest(float end_speed, float cruise_speed, float distance);
    // Ends segment 22 without acceleration and lets the cruise (segments
    // 15 on) absorb the distance left to the destination.
    void shift_tail();
    // True unless the last segment ends beyond the track length.
    bool ends_at_destination() const;
    // Reports an invalid plan and resets the curve.
    void fail_plan();

    float _snap_max;
    float _jerk_max;
    float _accel_max;
    float _vel_max;
    float _time;
    float _time_carry; // s the float time could not take yet (compensated sum)
    float _position_sq;
    uint8_t _num_segs;
    Segment _segment[SEGMENTS_MAX];
    Vector3<float> _track;
    Vector3<float> _delta_unit;
};

/*
 * Turns demands for turn rate, heading, lateral acceleration and speed into output fractions by
 * plain scaling; only the heading stage works from a measured error. A heading demand becomes a
 * rate demand and goes through get_steering_out_rate(), while a lateral acceleration is scaled
 * directly. The vehicle has to set yaw, maximum rate and speed beforehand, as the results use the
 * values last given.
 */
#include "vehicle/modes/SteerSpeedControl.hpp"

#include <cmath>

namespace {

float limit1(float v)
{
    return v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v);
}

// A steering output that a saturated mixer cannot follow is held at zero
// in that direction.
float respect_limits(float out, bool limit_left, bool limit_right)
{
    // Only the saturated side is cut: with limit_left set, -0.4 becomes 0 while 0.4 passes.
    if ((out < 0.0f && limit_left) || (out > 0.0f && limit_right)) {
        return 0.0f;
    }
    return out;
}

constexpr float PI_F = 3.14159265f;

} // namespace

float SteerSpeedControl::get_steering_out_rate(float desired_rate_rad_s, bool limit_left,
                                               bool limit_right, float dt_s)
{
    (void)dt_s;
    _desired_turn_rate_rad_s = desired_rate_rad_s;
    // The floor keeps the division below finite if the maximum rate is zero or negative.
    const float max_rate = _turn_rate_max > 0.01f ? _turn_rate_max : 0.01f;
    return respect_limits(limit1(desired_rate_rad_s / max_rate), limit_left, limit_right);
}

float SteerSpeedControl::get_steering_out_heading(float heading_rad, float rate_max_rad_s,
                                                  bool limit_left, bool limit_right, float dt_s)
{
    float error = heading_rad - _yaw_rad;
    // Wrapping picks the shorter turn: from yaw -3.0 to heading 3.0 the raw 6.0 becomes about
    // -0.28 rad.
    while (error > PI_F) {
        error -= 2.0f * PI_F;
    }
    while (error < -PI_F) {
        error += 2.0f * PI_F;
    }
    // A heading error of one radian asks for one radian per second.
    float rate = error;
    if (rate_max_rad_s > 0.0f) {
        rate = rate > rate_max_rad_s ? rate_max_rad_s
                                     : (rate < -rate_max_rad_s ? -rate_max_rad_s : rate);
    }
    return get_steering_out_rate(rate, limit_left, limit_right, dt_s);
}

float SteerSpeedControl::get_steering_out_lat_accel(float desired_accel_m_s2, bool limit_left,
                                                    bool limit_right, float dt_s)
{
    (void)dt_s;
    // Clears the demand of an earlier rate or heading call, as this path asks for no turn rate.
    _desired_turn_rate_rad_s = 0.0f;
    // Full output stands for about 5.88 m/s², so a demand of 2.94 gives 0.5.
    return respect_limits(limit1(desired_accel_m_s2 / (TURN_MAX_G * GRAVITY_M_S2)), limit_left,
                          limit_right);
}

float SteerSpeedControl::get_desired_speed_accel_limited(float desired_speed_m_s, float dt_s) const
{
    (void)dt_s;
    return desired_speed_m_s;
}

float SteerSpeedControl::get_throttle_out_speed(float desired_speed_m_s, bool limit_low,
                                                bool limit_high, float cruise_speed_m_s,
                                                float cruise_throttle, float dt_s)
{
    (void)dt_s;
    _speed_active = true;
    _desired_speed_m_s = desired_speed_m_s;
    // Without a cruise speed there is nothing to scale by; the demand stays recorded all the same.
    if (cruise_speed_m_s <= 0.0f) {
        return 0.0f;
    }
    // Feed-forward: the cruise point scaled to the demanded speed.
    float out = limit1(desired_speed_m_s / cruise_speed_m_s * cruise_throttle);
    // A cruise point of 2 m/s at 0.4 throttle gives 0.6 for a demand of 3 m/s.
    if ((out < 0.0f && limit_low) || (out > 0.0f && limit_high)) {
        out = 0.0f;
    }
    return out;
}

float SteerSpeedControl::get_throttle_out_stop(bool limit_low, bool limit_high,
                                               float cruise_speed_m_s, float cruise_throttle,
                                               float dt_s, bool &stopped)
{
    (void)limit_low;
    (void)limit_high;
    (void)cruise_speed_m_s;
    (void)cruise_throttle;
    (void)dt_s;
    _speed_active = true;
    _desired_speed_m_s = 0.0f;
    // Without a speed measurement the vehicle counts as stopped at once;
    // with one, once below the stop speed.
    stopped = !_have_speed || std::fabs(_speed_m_s) < 0.1f;
    return 0.0f;
}

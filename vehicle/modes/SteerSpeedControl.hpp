#pragma once
// SteerSpeedControl: the steering and speed controller the modes drive,
// in its open-loop form: until a closed-loop controller with its ATC_
// parameters is hosted, a turn-rate demand is scaled by the largest turn
// rate (ACRO_TURN_RATE), a lateral acceleration by the largest one
// (ATC_TURN_MAX_G's default), a speed by cruise speed and throttle, and a
// heading by the yaw error. It has no speed measurement of its own: the
// vehicle hands it the forward speed when it has one (have_forward_speed),
// and without it the modes that need a speed fall back as they would on a
// vehicle without speed sensing.
//
// Outputs are in -1..1 (steering and throttle fractions). Main thread only.

#include <cstdint>

class SteerSpeedControl {
public:
    // Lateral acceleration limit in g (ATC_TURN_MAX_G's default).
    static constexpr float TURN_MAX_G = 0.6f;
    static constexpr float GRAVITY_M_S2 = 9.80665f;

    // The vehicle's forward speed measurement (m/s), each loop; valid false
    // when it has none.
    void set_forward_speed(bool valid, float speed_m_s)
    {
        _have_speed = valid;
        _speed_m_s = speed_m_s;
    }
    bool get_forward_speed(float &speed_m_s) const
    {
        speed_m_s = _speed_m_s;
        return _have_speed;
    }
    // The largest turn rate (rad/s) a full steering output gives, and the
    // vehicle's yaw (rad) for heading control; each loop.
    void set_turn_rate_max(float rate_rad_s) { _turn_rate_max = rate_rad_s; }
    void set_yaw(float yaw_rad) { _yaw_rad = yaw_rad; }

    float get_steering_out_rate(float desired_rate_rad_s, bool limit_left, bool limit_right,
                                float dt_s);
    // rate_max_rad_s 0: no limit at the heading stage.
    float get_steering_out_heading(float heading_rad, float rate_max_rad_s, bool limit_left,
                                   bool limit_right, float dt_s);
    float get_steering_out_lat_accel(float desired_accel_m_s2, bool limit_left, bool limit_right,
                                     float dt_s);
    float get_desired_speed_accel_limited(float desired_speed_m_s, float dt_s) const;
    float get_throttle_out_speed(float desired_speed_m_s, bool limit_low, bool limit_high,
                                 float cruise_speed_m_s, float cruise_throttle, float dt_s);
    float get_throttle_out_stop(bool limit_low, bool limit_high, float cruise_speed_m_s,
                                float cruise_throttle, float dt_s, bool &stopped);
    // Integrators: the open-loop form has none.
    void relax_I() {}

    bool speed_control_active() const { return _speed_active; }
    float get_desired_speed() const { return _desired_speed_m_s; }
    float get_desired_turn_rate() const { return _desired_turn_rate_rad_s; }
    // No lateral acceleration measurement: false.
    bool get_lat_accel(float &lat_accel_m_s2) const
    {
        lat_accel_m_s2 = 0.0f;
        return false;
    }
    // The stand-in's speed demand decays at once: no deceleration limit.
    float get_decel_max() const { return 0.0f; }

private:
    bool _have_speed = false;
    float _speed_m_s = 0.0f;
    float _turn_rate_max = 3.14159265f;
    float _yaw_rad = 0.0f;
    bool _speed_active = false;
    float _desired_speed_m_s = 0.0f;
    float _desired_turn_rate_rad_s = 0.0f;
};

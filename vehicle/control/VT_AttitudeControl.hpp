#pragma once
// VT_AttitudeControl: the inner control layer between the driving modes
// and the motor mixer. It turns a desired turn rate, heading or lateral
// acceleration into a steering command, a desired speed into a throttle
// command (cruise feed-forward, acceleration limits, optional braking),
// brings the vehicle to rest and says when it is stopped, keeps a balance
// bot upright by turning a desired pitch into wheel throttle, and lets a
// sailboat's mainsail out when it heels too far.
//
// Inputs: the vehicle hands it the estimate once per loop (set_inputs:
// attitude, earth-frame yaw rate, NED velocity, the GPS fix, speed and
// course); time comes from HK_HAL::millis(). Outputs are normalised:
// steering -1..1 and throttle -1..1 (the modes scale them by 4500 and
// 100; the mixer limits them).
//
// Each section (steering rate, speed, pitch, sail) counts as active while
// its last call is at most 200 ms old; after a longer gap it starts fresh:
// integrator cleared, filters reset, and the rate or speed demand seeded
// from the measurement so the first demand is slewed from where the
// vehicle is. One controller per vehicle, in its second parameter block
// (group ATC). Main thread only.

#include "core/common/Location.hpp"
#include "core/control/QV_P.hpp"
#include "core/control/QV_PID.hpp"
#include "core/control/HK_PIDInfo.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class VT_AttitudeControl {
public:
    // One loop's estimate, as the vehicle reads it.
    struct Inputs {
        float roll_rad = 0.0f;
        float pitch_rad = 0.0f;
        float yaw_rad = 0.0f;
        // Body rates dotted with the body-to-NED matrix's last row.
        float yaw_rate_earth_rad_s = 0.0f;
        bool have_velocity = false; // the estimate's NED velocity
        float vel_north_m_s = 0.0f;
        float vel_east_m_s = 0.0f;
        bool gps_fix_3d = false; // the primary receiver's fix (false when disabled)
        float gps_ground_speed_m_s = 0.0f;
        float gps_ground_course_deg = 0.0f;
        // For the position controller and the navigator.
        bool soft_armed = false;
        bool have_location = false;
        Location location;
        bool have_position = false; // north and east from the estimate's origin
        float pos_north_m = 0.0f;
        float pos_east_m = 0.0f;
        float accel_north_m_s2 = 0.0f; // earth-frame acceleration
        float accel_east_m_s2 = 0.0f;
        uint32_t pos_reset_ms = 0; // time of the last north-east position reset
    };

    VT_AttitudeControl();
    VT_AttitudeControl(const VT_AttitudeControl &) = delete;
    VT_AttitudeControl &operator=(const VT_AttitudeControl &) = delete;

    // The controller built last, or null.
    static VT_AttitudeControl *get_singleton() { return _singleton; }

    // Copies the loop's estimate; before the mode update.
    void set_inputs(const Inputs &in) { _in = in; }
    const Inputs &inputs() const { return _in; }

    // ---- steering. dt_s is the loop period, limited to 0..1 inside; the
    // motor_limit flags say the mixer is saturated in that direction.
    // Steering -1..1 for a turn rate (rad/s, positive clockwise seen from
    // above).
    float get_steering_out_rate(float desired_rate_rad_s, bool motor_limit_left,
                                bool motor_limit_right, float dt_s);
    // Steering toward a heading (rad); rate_max_rad_s 0 = no limit here.
    float get_steering_out_heading(float heading_rad, float rate_max_rad_s, bool motor_limit_left,
                                   bool motor_limit_right, float dt_s);
    // Steering for a lateral acceleration (m/s², positive right); 0
    // without a forward speed.
    float get_steering_out_lat_accel(float lat_accel_m_s2, bool motor_limit_left,
                                     bool motor_limit_right, float dt_s);
    // P × heading error, limited to rate_max and to the rate from which
    // the turn can still stop at the heading (_STR_ACC_MAX).
    float get_turn_rate_from_heading(float heading_rad, float rate_max_rad_s) const;
    // lat_accel / speed, |speed| floored at 1 m/s.
    static float get_turn_rate_from_lat_accel(float lat_accel_m_s2, float speed_m_s);
    // rad/s after the limits; 0 when the rate controller is inactive.
    float get_desired_turn_rate() const;
    // m/s²; 0 when the lateral controller has not run for 200 ms.
    float get_desired_lat_accel() const;
    bool steering_limit_left() const { return _steering_limit_left; }
    bool steering_limit_right() const { return _steering_limit_right; }

    // ---- speed
    // Throttle -1..1 for a forward speed (m/s); 0 without a speed.
    float get_throttle_out_speed(float desired_speed_m_s, bool motor_limit_low,
                                 bool motor_limit_high, float cruise_speed_m_s,
                                 float cruise_throttle, float dt_s);
    // Throttle that brings the vehicle to rest; stopped once it is (and it
    // stays stopped while this is called at least every 300 ms).
    float get_throttle_out_stop(bool motor_limit_low, bool motor_limit_high, float cruise_speed_m_s,
                                float cruise_throttle, float dt_s, bool &stopped);
    // desired limited to the last demand ± accel (or decel) × dt; unchanged
    // while the speed controller is inactive or _ACCEL_MAX is 0.
    float get_desired_speed_accel_limited(float desired_speed_m_s, float dt_s) const;
    // m/s; 0 while inactive.
    float get_desired_speed() const;
    bool speed_control_active() const;
    // m/s²: _DECEL_MAX when set, else _ACCEL_MAX.
    float get_decel_max() const;
    float get_accel_max() const { return _throttle_accel_max.get(); }
    // m/s: _STOP_SPEED, below which the vehicle counts as stopped.
    float get_stop_speed() const { return _stop_speed.get(); }
    // m: speed² / (2 × _ACCEL_MAX); 0 without an acceleration limit.
    float get_stopping_distance(float speed_m_s) const;
    // Forward speed along the heading (m/s); false without a source.
    bool get_forward_speed(float &speed_m_s) const;
    // Forward speed × earth-frame yaw rate; false without a speed.
    bool get_lat_accel(float &lat_accel_m_s2) const;
    // g; at least 0.1.
    float get_turn_lat_accel_max_g() const;

    // ---- balance bot
    // Throttle -1..1 that holds the desired pitch (rad); pitch_max_rad
    // bounds the adaptive pitch limits; motor_limit: the mixer saturated.
    float get_throttle_out_from_pitch(float desired_pitch_rad, float pitch_max_rad,
                                      bool motor_limit, float dt_s);
    // rad; 0 while inactive.
    float get_desired_pitch() const;
    bool pitch_limited() const { return _pitch_limited; }

    // ---- sailboat
    // Mainsail let-out 0.. from the heel error: positive when the boat
    // heels more than desired (rad).
    float get_sail_out_from_heel(float desired_heel_rad, float dt_s);

    // Clears the steering-rate, speed and pitch integrators.
    void relax_I();

    // Controller reports for the PID records.
    const HK_PIDInfo &get_steering_rate_pid_info() const { return _steer_rate_pid.get_pid_info(); }
    const HK_PIDInfo &get_throttle_speed_pid_info() const { return _throttle_speed_pid_info; }
    const HK_PIDInfo &get_pitch_to_throttle_pid_info() const
    {
        return _pitch_to_throttle_pid.get_pid_info();
    }
    const HK_PIDInfo &get_sailboat_heel_pid_info() const
    {
        return _sailboat_heel_pid.get_pid_info();
    }

    QV_PID &steering_rate_pid() { return _steer_rate_pid; }
    QV_PID &speed_pid() { return _throttle_speed_pid; }
    QV_PID &pitch_pid() { return _pitch_to_throttle_pid; }
    QV_PID &sail_pid() { return _sailboat_heel_pid; }
    QV_P &steer_angle_p() { return _steer_angle_p; }

    // ---- parameters (group ATC; public for the tests and the vehicle)
    HK_Float _throttle_accel_max;          // _ACCEL_MAX, m/s², default 1; 0 = none
    HK_Int8 _brake_enable;                 // _BRAKE, default 1
    HK_Float _stop_speed;                  // _STOP_SPEED, m/s, default 0.1
    HK_Float _steer_accel_max;             // _STR_ACC_MAX, deg/s², default 120; 0 = none
    HK_Float _steer_rate_max;              // _STR_RAT_MAX, deg/s, default 120; 0 = none
    HK_Float _throttle_decel_max;          // _DECEL_MAX, m/s², default 0 (= _ACCEL_MAX)
    HK_Float _pitch_ff;                    // _BAL_PIT_FF, default 0.4
    HK_Float _turn_lateral_g_max;          // _TURN_MAX_G, g, default 0.6
    HK_Float _pitch_limit_tc;              // _BAL_LIM_TC, s, default 0.5
    HK_Float _pitch_limit_throttle_thresh; // _BAL_LIM_THR, default 0.6

    static const HK_Param::GroupInfo var_info[];

    // A section counts as active for this long after its last call.
    static constexpr uint32_t CONTROL_TIMEOUT_MS = 200;
    // Stopped stays stopped while stopping is asked within this time.
    static constexpr uint32_t STOP_TIMEOUT_MS = 300;

private:
    QV_PID _steer_rate_pid;
    QV_PID _throttle_speed_pid;
    QV_PID _pitch_to_throttle_pid;
    QV_PID _sailboat_heel_pid;
    QV_P _steer_angle_p;

    // Limits v to ±limit (when limit > 0 is asked by the caller) and sets
    // the steering limit flags for a demand at or past a bound.
    float limit_rate(float v, float low, float high);

    Inputs _in;

    // steering
    uint32_t _steer_turn_last_ms = 0;
    float _desired_turn_rate = 0.0f;
    uint32_t _steer_lat_accel_last_ms = 0;
    float _desired_lat_accel = 0.0f;
    bool _steering_limit_left = false;
    bool _steering_limit_right = false;
    // speed
    uint32_t _speed_last_ms = 0;
    float _desired_speed = 0.0f;
    uint32_t _stop_last_ms = 0;
    bool _throttle_limit_low = false;  // held at zero against a forward demand
    bool _throttle_limit_high = false; // held at zero against a backward demand
    HK_PIDInfo _throttle_speed_pid_info = {};
    // balance bot
    uint32_t _balance_last_ms = 0;
    float _pitch_limit_low = 0.0f;
    float _pitch_limit_high = 0.0f;
    bool _pitch_limited = false;
    // sail
    uint32_t _heel_controller_last_ms = 0;

    static VT_AttitudeControl *_singleton;
};

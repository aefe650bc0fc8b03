#pragma once
// VT_PosControl: the horizontal position controller of a ground vehicle
// or boat. It takes a position, velocity and acceleration target in the
// north-east plane (metres from the estimate's origin), closes the
// position loop (QV_P_2D, square-root shaped and limited) and the velocity
// loop (QV_PID_2D), and turns the acceleration demand into a forward speed
// and a turn rate for the steering and speed controller. A vehicle that
// cannot turn on the spot keeps a minimum speed while it turns, so the
// turn its radius allows stays possible.
//
// Users: the waypoint navigator (a target moving along the track), the
// Circle mode. Inputs: the estimate through the attitude controller's
// inputs (borrowed, outlives it). Active while its last update is less
// than 100 ms old. Parameters: group PSC of the second parameter block.
// Main thread only.

#include "core/control/QV_PID_2D.hpp"
#include "core/control/QV_P_2D.hpp"
#include "core/math/Vector2.hpp"
#include "core/param/HK_Param.hpp"

#include <cstdint>

class VT_AttitudeControl;
class HK_Logger;

class VT_PosControl {
public:
    explicit VT_PosControl(VT_AttitudeControl &atc);
    VT_PosControl(const VT_PosControl &) = delete;
    VT_PosControl &operator=(const VT_PosControl &) = delete;

    static VT_PosControl *get_singleton() { return _singleton; }

    // Needs a position from the origin and a velocity; false without.
    // Targets start at the vehicle (position, velocity, acceleration).
    bool init();
    // m/s, m/s², m/s², m/s³; negative values count as 0.
    void set_limits(float speed_max, float accel_max, float lat_accel_max, float jerk_max);
    // turn_radius m; 0 is used when the vehicle can pivot.
    void set_turn_params(float turn_radius_m, bool pivot_possible);
    // Advances the targets by dt with their own motion, then shapes them
    // toward the given ones (jerk-limited).
    void input_pos_vel_accel_target(const Vector2<float> &pos, const Vector2<float> &vel,
                                    const Vector2<float> &accel, float dt_s);
    void input_pos_target(const Vector2<float> &pos, float dt_s);
    // Stores the targets without shaping.
    void set_pos_vel_accel_target(const Vector2<float> &pos, const Vector2<float> &vel,
                                  const Vector2<float> &accel);
    // One loop: the desired speed, turn rate and lateral acceleration.
    void update(float dt_s);

    bool is_active() const;
    // The velocity target when set, else zero.
    Vector2<float> get_desired_velocity() const;
    // Target minus the current position while active, else zero.
    Vector2<float> get_pos_error() const;
    const Vector2<float> &get_pos_target() const { return _pos_target; }
    float get_desired_speed() const { return _desired_speed; }
    float get_desired_turn_rate() const { return _desired_turn_rate; }
    float get_desired_lat_accel() const { return _desired_lat_accel; }
    void set_reversed(bool reversed) { _reversed = reversed; }
    bool get_reversed() const { return _reversed; }

    float get_speed_max() const { return _speed_max; }
    float get_accel_max() const { return _accel_max; }
    float get_lat_accel_max() const { return _lat_accel_max; }
    float get_jerk_max() const { return _jerk_max; }
    float get_pos_p() const { return _p_pos.kP(); }

    // PSCN and PSCE: targets and measurements of each axis.
    void write_log(HK_Logger &logger) const;

    static const HK_Param::GroupInfo var_info[];

    static constexpr uint32_t ACTIVE_TIMEOUT_MS = 100;

    QV_P_2D _p_pos;     // POS_: P 0.2
    QV_PID_2D _pid_vel; // VEL_: P 1, I 0, IMAX 1, FLTE 5, D 0, FLTD 5, FF 0

private:
    void handle_ekf_xy_reset();
    bool current_position(Vector2<float> &pos) const;
    bool current_velocity(Vector2<float> &vel) const;

    VT_AttitudeControl &_atc;

    Vector2<float> _pos_target;
    Vector2<float> _vel_target;
    Vector2<float> _accel_target;
    bool _pos_target_valid = false;
    bool _vel_target_valid = false;
    bool _accel_target_valid = false;
    Vector2<float> _vel_cmd;
    Vector2<float> _accel_cmd;

    float _speed_max = 0.0f;
    float _accel_max = 0.0f;
    float _lat_accel_max = 0.0f;
    float _jerk_max = 0.0f;
    float _turn_radius = 0.0f;
    bool _reversed = false;

    uint32_t _last_update_ms = 0;
    uint32_t _ekf_reset_ms = 0;

    float _desired_speed = 0.0f;
    float _desired_turn_rate = 0.0f;
    float _desired_lat_accel = 0.0f;

    static VT_PosControl *_singleton;
};

#pragma once
// HK_AHRS_DCM: the direction-cosine-matrix complementary filter, the
// AHRS's fallback estimator and its only HK_AHRS_Backend. On each update it
// integrates the primary gyro into a rotation matrix (autopilot body to
// NED) and keeps it orthonormal; corrects roll and pitch by comparing the
// accelerometers' gravity direction with the GPS-derived acceleration;
// corrects yaw from the compass or, while moving forward, from the GPS
// course; learns a gyro drift; and gives position, ground velocity and
// origin from the GPS and barometer.
//
// Inputs: the sensors seam (HK_AHRS_Sensors) and its owner HK_AHRS (the
// AHRS_ parameters, trim, fly-forward, home and cached origin), both
// borrowed. Outputs: get_results() and the queries below; a "DCM" record
// at most every 100 ms; the attitude backup in the HAL's persistent data.
//
// Context: main thread, inside the AHRS update. No allocation.

#include "estimation/ahrs/HK_AHRS_Backend.hpp"
#include "estimation/ahrs/HK_AHRS_Sensors.hpp"

#include <cstdint>

class HK_AHRS;

class HK_AHRS_DCM final : public HK_AHRS_Backend {
public:
    // Below this roll/pitch or yaw gain the stored gain is raised (RAM only).
    static constexpr float MIN_GAIN = 0.05f;
    // Longest time step integrated; a longer one discards the sums, s.
    static constexpr float MAX_DT_S = 0.2f;
    // Spin rate below which the drift is learnt, rad/s (20 deg/s).
    static constexpr float SPIN_RATE_LIMIT_RAD_S = 0.34906584f;
    // Most drift change learnt, rad/s per second of integration.
    static constexpr float MAX_DRIFT_RATE_RAD_S2 = 0.00014544411f;
    // Unhealthy for this long after a failure, ms.
    static constexpr uint32_t FAILURE_HOLD_MS = 5000;
    // Fast gains for this long after a start-up reset while disarmed, ms.
    static constexpr uint32_t FAST_GAIN_MS = 20000;
    // Attitude restore window after a watchdog reset, ms since boot.
    static constexpr uint32_t WATCHDOG_RESTORE_MS = 10000;
    static constexpr const char *RESTORED_ATTITUDE_TEXT =
        "Restored watchdog attitude %.0f %.0f %.0f";

    HK_AHRS_DCM(HK_AHRS &ahrs, HK_AHRS_Sensors &sensors) : _ahrs(ahrs), _sensors(sensors) {}

    void update() override;
    void get_results(Estimates &results) override;
    bool pre_arm_check(bool requires_position, char *failure_msg,
                       uint8_t failure_msg_len) const override;
    void reset_gyro_drift() override;
    void reset() override { reset(false); }
    // recover_eulers: rebuild the matrix from the last roll, pitch and yaw
    // when they are numbers, instead of levelling from the accelerometer.
    void reset(bool recover_eulers);

    bool wind_estimate(Vector3<float> &wind_m_s) const override;
    bool airspeed_estimate(float &airspeed_m_s) const override;
    bool airspeed_estimate(uint8_t index, float &airspeed_m_s) const override;
    Vector2<float> groundspeed_vector() override;
    bool get_velocity_NED(Vector3<float> &vec_m_s) const override;
    bool get_vert_pos_rate_D(float &velocity_m_s) const override;
    bool get_origin(Location &ret) const override;
    bool get_relative_position_NED_origin(Vector3<float> &vec_m) const override;
    bool get_relative_position_NE_origin(Vector2<float> &pos_ne_m) const override;
    bool get_relative_position_D_origin(float &pos_d_m) const override;
    bool use_compass() override;
    bool get_quaternion(QuaternionT<float> &quat) const override;
    bool healthy() const override;
    void get_control_limits(float &ekf_gnd_spd_limit, float &control_scale_xy) const override;

    // The position: last fix plus dead-reckoning offsets, moved on by the
    // GPS velocity over the fix's age (at most 0.5 s) and lag; false
    // without a position.
    bool get_location(Location &loc) const;
    // The compass is used for yaw.
    bool yaw_source_available() const;
    // A GPS with at least a 2-D fix, and AHRS_GPS_USE non-zero.
    bool have_gps() const;
    // Filtered roll/pitch and yaw error estimates.
    float get_error_rp() const { return _error_rp; }
    float get_error_yaw() const { return _error_yaw; }
    const Matrix3<float> &get_dcm_matrix() const { return _dcm_matrix; }
    const Vector3<float> &get_gyro_drift() const { return _omega_I; }
    float roll() const { return _roll; }
    float pitch() const { return _pitch; }
    float yaw() const { return _yaw; }
    // The first heading has been taken (from a compass or a GPS course).
    bool have_initial_yaw() const { return _have_initial_yaw; }

    // P gain of the correction at a spin rate (rad/s): 1 below 50 deg/s,
    // 10 above 500 deg/s, proportional between.
    static float P_gain(float spin_rate_rad_s);

private:
    void matrix_update();
    bool renorm(const Vector3<float> &a, Vector3<float> &result);
    void normalize();
    void check_matrix();
    void drift_correction(float dt_s);
    void drift_correction_yaw();
    float yaw_error_compass(const HK_AHRS_Sensors::Compass &compass);
    float yaw_gain() const;
    bool use_fast_gains() const;
    Vector3<float> ra_delayed(uint8_t instance, const Vector3<float> &ra);
    void backup_attitude();
    void log_dcm();
    void record_failure();
    void level_from_accel();
    bool restore_watchdog_attitude();
    void raise_gains();

    HK_AHRS &_ahrs;
    HK_AHRS_Sensors &_sensors;

    Matrix3<float> _dcm_matrix = Matrix3<float>::identity();
    Matrix3<float> _body_dcm_matrix = Matrix3<float>::identity();
    float _roll = 0.0f;
    float _pitch = 0.0f;
    float _yaw = 0.0f;
    float _cos_yaw = 1.0f;
    float _sin_yaw = 0.0f;

    Vector3<float> _omega;       // corrected rate, rad/s
    Vector3<float> _omega_P;     // roll/pitch correction rate
    Vector3<float> _omega_yaw_P; // yaw correction rate
    Vector3<float> _omega_I;     // learnt drift rate
    Vector3<float> _omega_I_sum;
    float _omega_I_sum_time_s = 0.0f;

    Vector3<float> _ra_sum[HK_AHRS_Sensors::MAX_IMUS];
    Vector3<float> _ra_delay_buffer[HK_AHRS_Sensors::MAX_IMUS];
    float _ra_deltat_s = 0.0f;
    uint32_t _ra_sum_start_ms = 0;
    Vector3<float> _accel_ef;

    float _error_rp = 1.0f;
    float _error_yaw = 1.0f;

    uint32_t _compass_last_update_us = 0;
    uint32_t _gps_last_update_ms = 0;
    float _last_declination_rad = 0.0f;
    Vector2<float> _mag_earth{1.0f, 0.0f};

    Vector3<float> _last_velocity;
    bool _have_gps_lock = false;
    float _last_airspeed_m_s = 0.0f;
    Vector3<float> _wind;

    int32_t _last_lat = 0;
    int32_t _last_lng = 0;
    uint32_t _last_pos_ms = 0;
    float _position_offset_north_m = 0.0f;
    float _position_offset_east_m = 0.0f;
    bool _have_position = false;

    Vector2<float> _lp;
    Vector2<float> _hp;
    Vector2<float> _lastGndVelADS;

    uint32_t _last_failure_ms = 0;
    uint32_t _last_startup_ms = 0;
    uint32_t _last_consistent_heading_ms = 0;
    bool _have_initial_yaw = false;
    uint8_t _active_accel_instance = 0;
    Location _last_origin;
    uint32_t _last_log_ms = 0;
};

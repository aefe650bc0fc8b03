#pragma once
// QV_PrecLand: where the landing target (a dock) lies relative to the
// vehicle, from a target sensor's line of sight (QV_PrecLand_Backend: a
// companion computer's LANDING_TARGET or the IR-LOCK camera).
//
// Each update() keeps one inertial frame (attitude, corrected delta
// velocity, velocity) in a ring covering the sensor's lag (PLND_LAG); a
// measurement is placed with the attitude of the oldest frame, filtered
// north and east by one PosVelEKF each (PLND_EST_TYPE 1) or taken raw
// (0), then carried forward through the newer frames to the present. A
// measurement needs a distance: the sensor's (the companion's) or a
// rangefinder altitude; this vehicle passes none, so only a sensor that
// knows its distance yields positions.
//
// Acquisition with the filter: the first measurement starts it ("PrecLand:
// Target Found"); no accepted measurement within INIT_TIMEOUT_MS fails it
// ("PrecLand: Init Failed"); after INIT_DELAY_MS the target counts as
// acquired ("PrecLand: Init Complete"). Once acquired, LOST_MS without an
// accepted measurement loses it ("PrecLand: Target Lost", filter reset).
// A measurement whose normalised innovation squared exceeds NIS_MAX on
// either axis is an outlier; after OUTLIERS_MAX in a row the next one is
// fused anyway, so a target that really moved is followed.
//
// Parameters (group PLND_, key 24 of the top table): _ENABLED (0/1),
// _TYPE (1 companion, 2 IR-LOCK, other: none), _YAW_ALIGN (cdeg, sensor
// yaw on the body), _LAND_OFS_X/_Y (cm, body), _EST_TYPE (0 raw, 1
// filter), _ACC_P_NSE (process noise), _CAM_POS (m, body), _BUS (I2C bus
// of the camera, negative: 1), _LAG (s, 0.02..0.25), _ALT_MIN/_ALT_MAX
// (m), _ORIENT (sensor orientation; 4 facing backwards, 25 facing down;
// any other value is turned from a forward-looking sensor), and
// _XY_DIST_MAX, _STRICT, _RET_MAX, _TIMEOUT, _RET_BEHAVE, _OPTIONS (kept
// for the ground station, not read).
//
// Main thread only. One object, registered as the singleton the links
// hand LANDING_TARGET to.

#include "core/math/Matrix3.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "vehicle/precland/PosVelEKF.hpp"

#include <cstdint>

class QV_PrecLand_Backend;

// One inertial frame as the estimator keeps it.
struct QV_PrecLand_Inertial {
    Matrix3<float> body_to_ned;
    // The last step's delta velocity in NED with gravity removed (m/s).
    Vector3<float> corrected_dv;
    // The vehicle's NED velocity (m/s).
    Vector3<float> vel_ned;
    // The velocity is known and the estimate says its horizontal
    // velocity is valid.
    bool valid = false;
    float dt = 0.0f;
    uint64_t time_us = 0;
};

// The PL record's fields (id 191).
struct QV_PrecLand_LogFields {
    uint8_t healthy;
    uint8_t target_acquired;
    float pos_x_cm, pos_y_cm;
    float vel_x_cm_s, vel_y_cm_s;
    float meas_x_cm, meas_y_cm, meas_z_cm;
    uint32_t last_meas_ms;
    uint32_t outlier_count;
    uint8_t estimator;
};

// What QV_PrecLand needs from the vehicle (borrowed; outlives it).
class QV_PrecLand_Services {
public:
    virtual ~QV_PrecLand_Services() = default;
    virtual uint32_t millis() = 0;
    virtual uint64_t micros64() = 0;
    // The present inertial frame (everything but dt and time_us, which
    // the estimator fills).
    virtual void inertial(QV_PrecLand_Inertial &frame) = 0;
    // The estimate's body rates (rad/s).
    virtual Vector3<float> gyro() = 0;
    // The primary IMU's position on the body (m).
    virtual Vector3<float> imu_pos_offset() = 0;
    // North and east from the estimate's origin (m); false without one.
    virtual bool position_ne(Vector2<float> &pos_ne_m) = 0;
    virtual void send_text(uint8_t severity, const char *text) = 0;
    virtual void write_log(const QV_PrecLand_LogFields &fields) = 0;
};

class QV_PrecLand {
public:
    enum class TargetState : uint8_t {
        NEVER_SEEN = 0,
        OUT_OF_RANGE = 1,
        RECENTLY_LOST = 2,
        FOUND = 3,
    };
    enum Type : int8_t { TYPE_NONE = 0, TYPE_COMPANION = 1, TYPE_IRLOCK = 2 };

    static constexpr uint32_t INIT_TIMEOUT_MS = 500;
    static constexpr uint32_t INIT_DELAY_MS = 2000;
    static constexpr uint32_t LOST_MS = 2000;
    static constexpr float NIS_MAX = 3.0f;
    static constexpr uint32_t OUTLIERS_MAX = 3;
    static constexpr uint32_t LOG_PERIOD_MS = 40;
    // A recently lost target is forgotten after this long or this far.
    static constexpr uint32_t FORGET_MS = 180000;
    static constexpr float FORGET_DIST_M = 30.0f;
    static constexpr int8_t ORIENT_REVERSE = 4;
    static constexpr int8_t ORIENT_DOWN = 25;

    QV_PrecLand();
    ~QV_PrecLand();
    QV_PrecLand(const QV_PrecLand &) = delete;
    QV_PrecLand &operator=(const QV_PrecLand &) = delete;

    // Before init(). Borrowed.
    void set_services(QV_PrecLand_Services *services) { _services = services; }
    // Registers this object as the one LANDING_TARGET goes to.
    void register_singleton() { _singleton = this; }
    static QV_PrecLand *get_singleton() { return _singleton; }

    // Once at start-up: the lag ring for a loop of rate_hz, the sensor
    // for PLND_TYPE. A second call does nothing.
    void init(uint16_t rate_hz);
    // Every loop: keeps an inertial frame; when enabled with a sensor,
    // reads it and runs the estimator; the target's state; a PL record at
    // most every LOG_PERIOD_MS (when enabled). range_cm: a rangefinder
    // altitude, used only when range_valid.
    void update(int16_t range_cm, bool range_valid);
    // A LANDING_TARGET received at time_ms, for the sensor.
    void handle_msg(const mavlink_message_t &msg, uint32_t time_ms);

    bool enabled() const { return _enabled.get() != 0; }
    bool healthy() const;
    // False (with "PrecLand: Target Lost" and a reset) once LOST_MS pass
    // without an accepted measurement.
    bool target_acquired();
    TargetState target_state() const { return _target_state; }
    // The target north and east from the origin (cm); false unless
    // acquired with a vehicle position.
    bool get_target_position_cm(Vector2<float> &ret);
    // The target from the vehicle now (cm) and its velocity (cm/s);
    // false unless acquired.
    bool get_target_position_relative_cm(Vector2<float> &ret);
    bool get_target_velocity_relative_cms(Vector2<float> &ret);
    // The last measured target position from the vehicle (NED cm).
    void get_target_position_measurement_cm(Vector3<float> &ret) const;
    uint32_t outlier_count() const { return _outlier_reject_count; }
    // The sensor faces backwards: the Dock mode drives in reverse.
    bool sensor_reversed() const { return _orient.get() == ORIENT_REVERSE; }

    // The parameters, as the ground station sets them.
    HK_Int8 &enabled_param() { return _enabled; }
    HK_Int8 &type_param() { return _type; }
    HK_Int8 &est_type_param() { return _estimator_type; }
    HK_Int8 &orient_param() { return _orient; }
    HK_Float &yaw_align_param() { return _yaw_align; }
    HK_Vector3f &cam_pos_param() { return _cam_pos; }
    HK_Float &lag_param() { return _lag; }
    HK_Float &land_ofs_x_param() { return _land_ofs_cm_x; }
    HK_Float &land_ofs_y_param() { return _land_ofs_cm_y; }

    static const HK_Param::GroupInfo var_info[];
    friend struct QV_PrecLandOffsets;

private:
    uint32_t now_ms() const;
    void push_inertial();
    const QV_PrecLand_Inertial &oldest_frame() const;
    const QV_PrecLand_Inertial &newest_frame() const;
    void run_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid);
    bool retrieve_los_meas(Vector3<float> &target_vec_unit_body);
    bool construct_pos_meas_using_rangefinder(float rangefinder_alt_m, bool rangefinder_alt_valid);
    void run_output_prediction();
    void check_ekf_init_timeout();
    void update_target_state(float rangefinder_alt_m, bool rangefinder_alt_valid);
    bool check_if_sensor_in_range(float rangefinder_alt_m, bool rangefinder_alt_valid) const;
    void reset_estimator();
    void write_log();

    HK_Int8 _enabled;
    HK_Int8 _type;
    HK_Float _yaw_align;
    HK_Float _land_ofs_cm_x;
    HK_Float _land_ofs_cm_y;
    HK_Int8 _estimator_type;
    HK_Float _accel_noise;
    HK_Vector3f _cam_pos;
    HK_Int8 _bus;
    HK_Float _lag;
    HK_Float _xy_dist_max;
    HK_Int8 _strict;
    HK_Int8 _retry_max;
    HK_Float _retry_timeout;
    HK_Int8 _retry_behave;
    HK_Float _sensor_min_alt;
    HK_Float _sensor_max_alt;
    HK_Int16 _options;
    HK_Int8 _orient;

    QV_PrecLand_Services *_services = nullptr;
    QV_PrecLand_Backend *_backend = nullptr;
    bool _initialised = false;

    // The lag ring: _frames[_newest] is the newest, the one after it the
    // oldest once full.
    QV_PrecLand_Inertial *_frames = nullptr;
    uint16_t _frame_count = 0;
    uint16_t _frames_used = 0;
    uint16_t _newest = 0;
    uint64_t _last_frame_us = 0;

    // The body x axis turned by PLND_ORIENT: where the sensor looks.
    Vector3<float> _orient_vector{1.0f, 0.0f, 0.0f};

    TargetState _target_state = TargetState::NEVER_SEEN;
    bool _target_acquired = false;
    bool _estimator_initialized = false;
    uint32_t _last_update_ms = 0;
    uint32_t _estimator_init_ms = 0;
    uint32_t _last_backend_los_meas_ms = 0;
    uint32_t _last_output_ms = 0;
    uint32_t _outlier_reject_count = 0;
    bool _target_found_reported = false;

    Vector3<float> _target_pos_rel_meas_ned;
    Vector2<float> _vehicle_pos_at_meas_ne;
    bool _have_vehicle_pos_at_meas = false;
    Vector2<float> _target_pos_rel_est_ne;
    Vector2<float> _target_vel_rel_est_ne;
    Vector2<float> _target_pos_rel_out_ne;
    Vector2<float> _target_vel_rel_out_ne;
    Vector2<float> _last_target_pos_ne;
    bool _have_last_target_pos = false;

    PosVelEKF _ekf_x;
    PosVelEKF _ekf_y;
    uint32_t _last_log_ms = 0;
    bool _logged_once = false;

    static QV_PrecLand *_singleton;
};

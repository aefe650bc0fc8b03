#pragma once
// HK_AHRS (HK::ahrs()): the system's one attitude, velocity and position
// reference. It owns the EKF front end (NavEKF3) and the direction-cosine
// estimator (HK_AHRS_DCM), runs both on every main-loop update, chooses
// which is the active solution, and copies that solution into an attitude
// block and a cached record. Controllers, navigation, telemetry and
// logging read those without running estimator code. It also owns home,
// board orientation and trim, and the AHRS_ parameters.
//
// With AHRS_EKF_TYPE 0 the DCM alone gives attitude, position and home.
// With the default 3 the DCM is the live solution until the EKF is active;
// which one is active is announced ("AHRS: DCM active").
//
// Home, the health and pre-arm checks and the attitude log records are in
// HK_AHRS_Home.cpp; the update and the estimator choice in HK_AHRS.cpp.
//
// Inputs: the sensor seam HK_AHRS_Sensors (borrowed, given at
// construction). It serves the location frame conversions
// (HK_LocationContext), the data access layer (HK_DAL::Sources), and the
// inertial and barometer front ends' seams.
//
// Context: main thread. Readers of the cached record in other threads
// take the AHRS semaphore; every writer holds it.

#include "core/common/HK_LocationContext.hpp"
#include "core/common/Location.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "estimation/ahrs/HK_AHRS_DCM.hpp"
#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
#include "estimation/ahrs/HK_AHRS_Services.hpp"
#include "estimation/ahrs/HK_AHRS_View.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "hal/Semaphore.hpp"
#include "sensors/baro/HK_BaroNeighbours.hpp"
#include "sensors/imu/HK_InsNeighbours.hpp"

#include <cstdint>

class HK_AHRS : public HK_LocationContext,
                public HK_DAL::Sources,
                public HK_InsNeighbours,
                public HK_BaroNeighbours {
    friend class HK_AHRS_DCM;

public:
    enum EKFType : uint8_t { EKF_TYPE_NONE = 0, EKF_TYPE3 = 3 };
    enum class AirspeedEstimateType : uint8_t {
        NO_NEW_ESTIMATE = 0,
        AIRSPEED_SENSOR = 1,
        DCM_SYNTHETIC = 2,
        EKF3_SYNTHETIC = 3,
    };
    enum class LogOriginType : uint8_t { ekf_origin = 0, ahrs_home = 1 };
    // Vehicle classes; the fallback rules treat classes 1 and 3 alike.
    static constexpr uint8_t VEHICLE_UNKNOWN = 0;
    static constexpr uint8_t VEHICLE_GROUND = 1;
    // AHRS_OPTIONS bits: never fall back to the DCM while moving forward /
    // otherwise.
    static constexpr int16_t OPTION_DISABLE_DCM_FALLBACK_FW = 1 << 0;
    static constexpr int16_t OPTION_DISABLE_DCM_FALLBACK_VTOL = 1 << 1;
    // Home flags byte: bit 0 home set, bit 1 home locked (moved only by an
    // explicit set_home of the vehicle).
    static constexpr uint8_t HOME_SET = 1U << 0;
    static constexpr uint8_t HOME_LOCKED = 1U << 1;
    // Trim limit, rad (10 deg).
    static constexpr float MAX_TRIM_RAD = 0.17453292f;
    static constexpr uint32_t EKF_STARTUP_DELAY_MS = 1000;
    static constexpr uint32_t EKF_LOGGER_HOLD_MS = 4999;
    static constexpr uint32_t ORIENTATION_PUSH_MS = 1000;
    static constexpr uint32_t FLAG_EXPIRY_MS = 1000;
    static constexpr uint32_t EKF_SETTLE_MS = 20000;

    static constexpr uint8_t NUM_PARAMS = 15;
    static const HK_Param::GroupInfo var_info[];

    // option: bit 0 means the EKF is always used (the vehicle passes 0).
    // sensors: borrowed, outlives the AHRS. The first AHRS is the singleton.
    explicit HK_AHRS(HK_AHRS_Sensors &sensors, uint8_t option = 0);
    ~HK_AHRS();
    HK_AHRS(const HK_AHRS &) = delete;
    HK_AHRS &operator=(const HK_AHRS &) = delete;

    static HK_AHRS *get_singleton() { return _singleton; }

    // ---- life cycle (main thread)
    // At the inertial ground start: configuration checks (AHRS_EKF_TYPE 1
    // stops the system with "EKF1 not available"; 2 becomes 3 with
    // EK3_ENABLE set), the legacy orientation conversion, the semaphore,
    // and this AHRS installed as Location's context.
    void init();
    // Under the semaphore: the DCM levelled afresh, the EKF restarted when
    // it had started.
    void reset();
    // Under the semaphore: the DCM's drift and the EKF's gyro bias zeroed.
    void reset_gyro_drift();
    // One update; skip_ins true leaves the inertial update to the caller.
    void update(bool skip_ins = false);

    void set_services(HK_AHRS_Services *services)
    {
        _services = services != nullptr ? services : &_no_services;
    }
    // The EKF front end to drive instead of the built-in one (borrowed;
    // null restores it). Tests use it to stand a filter of a chosen status.
    void set_ekf(NavEKF3 *ekf) { _ekf = ekf != nullptr ? ekf : &_ekf3; }
    NavEKF3 &ekf() { return *_ekf; }
    HK_AHRS_DCM &dcm() { return _dcm; }
    const HK_AHRS_Backend::Estimates &dcm_estimates() const { return _dcm_estimates; }

    void set_takeoff_expected(bool b);
    void set_touchdown_expected(bool b);
    bool get_takeoff_expected() const { return _takeoff_expected; }
    bool get_touchdown_expected() const { return _touchdown_expected; }
    void set_fly_forward(bool b) { _fly_forward = b; }
    bool get_fly_forward() const { return _fly_forward; }
    void set_vehicle_class(uint8_t c) { _vehicle_class = c; }
    uint8_t get_vehicle_class() const { return _vehicle_class; }
    bool wind_estimation_enabled() const { return false; }
    // The HAL's armed flag.
    bool armed() const override;

    // ---- the configured and active estimators
    EKFType ekf_type() const;
    EKFType active_EKF_type() const { return EKFType(_active_EKF_type); }
    uint8_t last_announced_type() const { return _last_ekf_type; }
    bool ekf3_started() const { return _ekf3_started; }

    // What the active choice looks at, for the choice itself and its tests.
    struct ActiveInputs {
        uint8_t ekf_type = 3; // ekf_type()
        uint8_t option = 0;   // construction option byte
        uint8_t vehicle_class = 1;
        bool ekf_started = false;
        bool ekf_healthy = false;
        uint16_t ekf_faults = 0;
        uint32_t ekf_status = 0; // NavEKF3::StatusBit
        bool ekf_gps_for_pos_xy = true;
        bool compass_for_yaw = false; // DCM has a yaw source
        bool fly_forward = false;
        bool armed = false;
        int8_t gps_use = 1; // AHRS_GPS_USE
        uint8_t gps_status = 0;
        float gps_ground_speed_m_s = 0.0f;
        int16_t options = 0; // AHRS_OPTIONS
    };
    static EKFType choose_active_type(const ActiveInputs &in);

    // ---- attitude block (no estimator code runs)
    float roll = 0.0f, pitch = 0.0f, yaw = 0.0f;   // rad
    int32_t roll_cd = 0, pitch_cd = 0, yaw_cd = 0; // cd; yaw 0..35999
    float cos_roll() const { return _cos_roll; }
    float cos_pitch() const { return _cos_pitch; }
    float cos_yaw() const { return _cos_yaw; }
    float sin_roll() const { return _sin_roll; }
    float sin_pitch() const { return _sin_pitch; }
    float sin_yaw() const { return _sin_yaw; }
    const Matrix3<float> &get_rotation_body_to_ned() const { return _dcm_matrix; }
    const Vector3<float> &get_gyro() const { return _gyro_estimate; }
    const Vector3<float> &get_gyro_drift() const { return _gyro_drift; }
    const Vector3<float> &get_accel_ef() const { return _accel_ef; }
    const Vector3<float> &get_accel_bias() const { return _accel_bias; }
    const Matrix3<float> &get_rotation_autopilot_body_to_vehicle_body() const
    {
        return _rotation_autopilot_body_to_vehicle_body;
    }
    const Matrix3<float> &get_rotation_vehicle_body_to_autopilot_body() const
    {
        return _rotation_vehicle_body_to_autopilot_body;
    }
    float get_error_rp() const { return _dcm.get_error_rp(); }
    float get_error_yaw() const { return _dcm.get_error_yaw(); }
    void get_quat_body_to_ned(QuaternionT<float> &quat) const;

    // The trigonometric cache of a body-to-NED matrix (see HK_AHRS.cpp).
    static void calc_trig(const Matrix3<float> &rot, float &cr, float &cp, float &cy, float &sr,
                          float &sp, float &sy);
    // Centidegrees: roll and pitch truncated, yaw 0..35999.
    static void centidegrees(float roll_rad, float pitch_rad, float yaw_rad, int32_t &roll_cd,
                             int32_t &pitch_cd, int32_t &yaw_cd);

    // ---- cached reads
    bool get_location(Location &loc) const;
    bool get_quaternion(QuaternionT<float> &quat) const;
    bool get_origin(Location &ret) const override;
    bool get_velocity_NED(Vector3<float> &vec_m_s) const;
    // The primary IMU's last delta velocity in NED with gravity removed
    // (m/s) and its time step (s); false when the IMU had none.
    bool getCorrectedDeltaVelocityNED(Vector3<float> &dv_m_s, float &dt_s) const
    {
        dv_m_s = _state.corrected_dv;
        dt_s = _state.corrected_dv_dt;
        return _state.corrected_dv_ok;
    }
    bool airspeed_estimate(float &airspeed_m_s) const;
    bool airspeed_estimate_true(float &airspeed_m_s) const;
    bool airspeed_vector_true(Vector3<float> &vec_m_s) const;
    bool wind_estimate(Vector3<float> &wind_m_s) const;
    const Vector2<float> &groundspeed_vector() const { return _state.ground_speed_vec; }
    float groundspeed() const { return _state.ground_speed; }
    uint8_t get_primary_gyro_index() const { return _state.primary_gyro; }
    uint8_t get_primary_accel_index() const { return _state.primary_accel; }
    uint8_t get_primary_IMU_index() const { return _state.primary_imu; }
    int8_t get_primary_core_index() const { return _state.primary_core; }
    float get_EAS2TAS() const { return _state.EAS2TAS; }
    // The fallback estimator's attitude (rad) and location, as cached at
    // the last update; false while it holds none.
    bool get_secondary_attitude(Vector3<float> &eulers_rad) const;
    bool get_secondary_position(Location &loc) const;

    // ---- live queries, by the active type
    bool get_relative_position_NED_origin(Vector3<float> &vec_m) const;
    bool get_relative_position_NE_origin(Vector2<float> &pos_ne_m) const;
    bool get_relative_position_D_origin(float &pos_d_m) const;
    bool get_vert_pos_rate_D(float &velocity_m_s) const;
    bool get_hagl(float &hagl_m) const;
    bool use_compass();
    bool have_inertial_nav() const;
    // Time (ms) and north/east step of the last position reset: the active
    // EKF's own, or the change of active estimator after it; 0 for none.
    uint32_t getLastPosNorthEastReset(Vector2<float> &pos_m) const;
    void check_lane_switch();
    void request_yaw_reset();
    bool using_extnav_for_yaw() const { return _ekf->using_extnav_for_yaw(); }
    // The EKF's airspeed innovation, its variance and the age of the
    // last airspeed fusion; false unless the EKF is active.
    bool airspeed_health_data(float &innovation, float &innovation_variance,
                              uint32_t &age_ms) const;
    // Measurements for the EKF, passed on unchanged (see NavEKF3).
    void writeOptFlowMeas(uint8_t quality, const Vector2<float> &raw_flow_rates_rad_s,
                          const Vector2<float> &raw_gyro_rates_rad_s, uint32_t msec_flow_meas,
                          const Vector3<float> &pos_offset_m, float height_override_m)
    {
        _ekf->writeOptFlowMeas(quality, raw_flow_rates_rad_s, raw_gyro_rates_rad_s, msec_flow_meas,
                               pos_offset_m, height_override_m);
    }
    void writeBodyFrameOdom(float quality, const Vector3<float> &del_pos_m,
                            const Vector3<float> &del_ang_rad, float del_time_s, uint32_t time_ms,
                            uint16_t delay_ms, const Vector3<float> &pos_offset_m)
    {
        _ekf->writeBodyFrameOdom(quality, del_pos_m, del_ang_rad, del_time_s, time_ms, delay_ms,
                                 pos_offset_m);
    }
    void writeWheelOdom(float del_ang_rad, float del_time_s, uint32_t time_ms,
                        const Vector3<float> &pos_offset_m, float radius_m)
    {
        _ekf->writeWheelOdom(del_ang_rad, del_time_s, time_ms, pos_offset_m, radius_m);
    }
    void writeExtNavData(const Vector3<float> &pos_m, const QuaternionT<float> &quat,
                         float pos_err_m, float ang_err_rad, uint32_t time_ms, uint16_t delay_ms,
                         uint32_t reset_time_ms)
    {
        _ekf->writeExtNavData(pos_m, quat, pos_err_m, ang_err_rad, time_ms, delay_ms,
                              reset_time_ms);
    }
    void writeExtNavVelData(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                            uint16_t delay_ms)
    {
        _ekf->writeExtNavVelData(vel_m_s, err_m_s, time_ms, delay_ms);
    }
    bool getOptFlowSample(uint32_t &timestamp_ms, Vector2<float> &flow_rate,
                          Vector2<float> &body_rate, Vector2<float> &los_pred) const
    {
        return _ekf->getOptFlowSample(timestamp_ms, flow_rate, body_rate, los_pred);
    }
    void set_posvelyaw_source_set(uint8_t source_set_idx);
    // EKF status word; false unless the configured type is 3.
    bool get_filter_status(uint32_t &status) const;
    bool get_variances(float &vel, float &pos, float &hgt, Vector3<float> &mag, float &tas,
                       Vector2<float> &offset) const;
    // The EKF's terrain figure for the status report (the square root of
    // its range test ratio while the terrain matters, else 0); false
    // unless the configured type is 3 and the EKF has cores.
    bool get_terrain_variance(float &terrain) const;
    // Whether the terrain under the vehicle is steady enough for the
    // rangefinder to hold the height (EK3_RNG_USE_HGT): passed to every
    // EKF lane, whichever estimator is active. Main thread.
    void set_terrain_hgt_stable(bool stable) { _ekf->setTerrainHgtStable(stable); }
    // Under the semaphore: the EKF's height datum reset; its answer for
    // type 3, false for type 0 (whose EKF is reset all the same).
    bool resetHeightDatum();
    Vector3<float> earth_to_body(const Vector3<float> &v) const
    {
        return _dcm_matrix.mul_transpose(v);
    }
    Vector2<float> earth_to_body2D(const Vector2<float> &v) const;
    Vector2<float> body_to_earth2D(const Vector2<float> &v) const;

    // ---- home, origin, trim (HK_AHRS_Home.cpp)
    // Under the semaphore: refused (false, home kept) when latitude,
    // longitude and altitude are all zero, the coordinates are out of range
    // or the altitude cannot be made absolute. Logs event 25 the first
    // time, writes ORGN, queues HOME_POSITION and GPS_GLOBAL_ORIGIN and keeps
    // the absolute home in the persistent data for a watchdog reset.
    bool set_home(const Location &loc);
    const Location &get_home() const { return _home; }
    bool home_is_set() const { return (_home_flags & HOME_SET) != 0; }
    bool home_is_locked() const { return (_home_flags & HOME_LOCKED) != 0; }
    void lock_home() { _home_flags = uint8_t(_home_flags | HOME_LOCKED); }
    // After a watchdog reset with a stored home: home restored, set and
    // locked, "Restored watchdog home". From the first update.
    void load_watchdog_home();
    // Under the semaphore: the EKF's origin; counts only while it is active.
    bool set_origin(const Location &loc);
    // Each component clamped to +-MAX_TRIM_RAD, then AHRS_TRIM set and saved.
    void set_trim(const Vector3<float> &trim_rad);
    Vector3<float> get_trim() const { return _trim.get(); }
    bool get_relative_position_NE_home(Vector2<float> &pos_ne_m) const;
    bool get_relative_position_D_home(float &pos_d_m) const;

    // ---- health (HK_AHRS_Home.cpp)
    bool healthy() const;
    bool initialised() const;
    bool attitudes_consistent(char *failure_msg, uint8_t failure_msg_len) const;
    bool pre_arm_check(bool requires_position, char *failure_msg, uint8_t failure_msg_len) const;

    // ---- log records (HK_AHRS_Home.cpp)
    // The EKF's records, AHR2 and POS.
    void Log_Write();
    // ATT with the desired roll, pitch and yaw in centidegrees.
    void Write_Attitude(const Vector3<float> &targets_cd) const;
    void write_video_stabilisation() const;
    void Log_Write_Home_And_Origin();
    void Write_Origin(LogOriginType type, const Location &loc) const;
    void Write_AHRS2() const;
    void Write_POS() const;

    // ---- HK_LocationContext
    bool get_home(Location &home) const override;

    // ---- HK_DAL::Sources
    void vehicle_state(HK_DAL::VehicleState &state) const override;
    void set_takeoff_expected() override { set_takeoff_expected(true); }

    // ---- HK_InsNeighbours
    uint8_t ahrs_primary_gyro(uint8_t ins_primary) const override;
    Vector3f ahrs_trim() const override { return _trim.get(); }
    void ahrs_set_trim(const Vector3f &trim_rad) override { set_trim(trim_rad); }
    void ahrs_reset() override { reset(); }
    void ahrs_reset_gyro_drift() override { reset_gyro_drift(); }

    // ---- HK_BaroNeighbours
    bool ahrs_origin_alt_cm(int32_t &alt_cm) const override;
    bool ahrs_airspeed_vector_true(Vector3f &vec_m_s) const override
    {
        return airspeed_vector_true(vec_m_s);
    }
    void ahrs_reset_height_datum() override { (void)resetHeightDatum(); }

    // ---- the AHRS_ parameters
    HK_Float _gps_gain;         // GPS_GAIN: DCM GPS correction gain (1.0)
    HK_Int8 _gps_use;           // GPS_USE: 0 off, 1 position and drift, 2 also height (1)
    HK_Float _kp_yaw;           // YAW_P: DCM yaw gain (0.2), at least 0.05
    HK_Float _kp;               // RP_P: DCM roll/pitch gain (0.2), at least 0.05
    HK_Int8 _wind_max;          // WIND_MAX: m/s, airspeed limit around ground speed (0 off)
    HK_Vector3f _trim;          // TRIM: rad, autopilot body to vehicle body (0)
    HK_Int8 _board_orientation; // ORIENTATION: Rotation (0)
    HK_Float _beta;             // COMP_BETA: ground-velocity filter coefficient (0.1)
    HK_Int8 _gps_minsats;       // GPS_MINSATS: fewest satellites for the DCM (6)
    HK_Int8 _ekf_type;          // EKF_TYPE: 0 DCM only, 3 EKF3 (3)
    HK_Int16 _options;          // OPTIONS: OPTION_* bits (0)

private:
    // The cached state record.
    struct State {
        uint8_t primary_imu = 0;
        uint8_t primary_gyro = 0;
        uint8_t primary_accel = 0;
        int8_t primary_core = -1;
        Vector3<float> wind;
        bool wind_ok = false;
        float EAS2TAS = 1.0f;
        float airspeed = 0.0f;
        bool airspeed_ok = false;
        AirspeedEstimateType airspeed_type = AirspeedEstimateType::NO_NEW_ESTIMATE;
        float airspeed_true = 0.0f;
        bool airspeed_true_ok = false;
        Vector3<float> airspeed_vec;
        bool airspeed_vec_ok = false;
        QuaternionT<float> quat;
        bool quat_ok = false;
        Vector3<float> secondary_attitude;
        bool secondary_attitude_ok = false;
        QuaternionT<float> secondary_quat;
        bool secondary_quat_ok = false;
        Location location;
        bool location_ok = false;
        Location secondary_pos;
        bool secondary_pos_ok = false;
        Vector2<float> ground_speed_vec;
        float ground_speed = 0.0f;
        Vector3<float> corrected_dv;
        float corrected_dv_dt = 0.0f;
        bool corrected_dv_ok = false;
        Location origin;
        bool origin_ok = false;
        Vector3<float> velocity_NED;
        bool velocity_NED_ok = false;
    };

    void update_orientation();
    void update_trim_rotation_matrices();
    void update_DCM();
    void update_EKF3();
    void update_flags();
    void update_cd_values();
    void update_trig();
    void update_state();
    void update_notify_from_filter_status(uint32_t status);
    void copy_estimates_from_backend_estimates(const HK_AHRS_Backend::Estimates &results);
    uint8_t _active_EKF_type_now() const;
    ActiveInputs active_inputs() const;
    uint8_t _get_primary_IMU_index() const;
    int8_t _get_primary_core_index() const;
    uint8_t _get_secondary_EKF_type(bool &have) const;
    bool _get_location(Location &loc) const;
    bool _get_quaternion(QuaternionT<float> &quat) const;
    bool _get_secondary_attitude(Vector3<float> &eulers) const;
    bool _get_secondary_quaternion(QuaternionT<float> &quat) const;
    bool _get_secondary_position(Location &loc) const;
    Vector2<float> _groundspeed_vector();
    bool _get_velocity_NED(Vector3<float> &vec) const;
    bool _get_origin(Location &ret) const;
    bool _wind_estimate(Vector3<float> &wind) const;
    bool _airspeed_estimate(float &airspeed, AirspeedEstimateType &type) const;
    bool _airspeed_vector_true(Vector3<float> &vec) const;
    bool _getCorrectedDeltaVelocityNED(Vector3<float> &dv, float &dt) const;
    void convert_legacy_orientation();
    void set_failure_inconsistent_message(const char *estimator, const char *axis, float diff_rad,
                                          char *failure_msg, uint8_t failure_msg_len) const;

    static HK_AHRS *_singleton;

    HK_AHRS_Sensors &_sensors;
    const uint8_t _option;
    struct NoServices final : HK_AHRS_Services {};
    NoServices _no_services;
    HK_AHRS_Services *_services = &_no_services;
    HK_HAL::Semaphore *_rsem = nullptr;
    NavEKF3 _ekf3;
    NavEKF3 *_ekf = &_ekf3;
    HK_AHRS_DCM _dcm{*this, _sensors};
    HK_AHRS_Backend::Estimates _dcm_estimates;
    HK_AHRS_View *_view = nullptr;

    uint8_t _vehicle_class = VEHICLE_UNKNOWN;
    bool _fly_forward = false;
    bool _takeoff_expected = false;
    uint32_t _takeoff_expected_set_ms = 0;
    bool _touchdown_expected = false;
    uint32_t _touchdown_expected_set_ms = 0;

    bool _ekf3_started = false;
    uint32_t _start_time_ms = 0;
    uint8_t _active_EKF_type = EKF_TYPE_NONE;
    uint8_t _last_ekf_type = EKF_TYPE_NONE;
    // the position step of the last change of the active estimator
    Vector2<float> _switch_pos_reset_ne;
    uint32_t _switch_pos_reset_ms = 0;
    bool _watchdog_home_loaded = false;
    bool _orientation_pushed = false;
    uint32_t _last_orientation_push_ms = 0;

    float _cos_roll = 1.0f, _cos_pitch = 1.0f, _cos_yaw = 1.0f;
    float _sin_roll = 0.0f, _sin_pitch = 0.0f, _sin_yaw = 0.0f;
    Matrix3<float> _dcm_matrix = Matrix3<float>::identity();
    Vector3<float> _gyro_estimate;
    Vector3<float> _gyro_drift;
    Vector3<float> _accel_ef;
    Vector3<float> _accel_bias;

    Vector3<float> _last_trim;
    Matrix3<float> _rotation_autopilot_body_to_vehicle_body = Matrix3<float>::identity();
    Matrix3<float> _rotation_vehicle_body_to_autopilot_body = Matrix3<float>::identity();

    Location _home;
    uint8_t _home_flags = 0;
    State _state;
};

namespace HK {
// The AHRS; there must be one.
HK_AHRS &ahrs();
} // namespace HK

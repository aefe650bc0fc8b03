#pragma once
// HK_DAL (HK::dal()): the data access layer, the only way the EKF reads
// the outside world. At the start of every estimator call (a "frame") it
// copies every input the filter may use into snapshot records: the
// inertial sensors, barometers, GPS receivers and compasses (the
// HK_DAL_* snapshot classes), the AHRS home, trim and vehicle flags, and
// the time. The filter then reads the snapshots instead of the front
// ends, so between frames its inputs do not change.
//
// Every snapshot, event and external measurement is also written to the
// binary log as a replay record (LogStructure_DAL.hpp), but only when its
// bytes changed since the last write, only once a log has started and the
// logger lets the filter start, and only while LOG_REPLAY is set (the
// logger's WriteReplayBlock drops the records otherwise). The first frame
// after logging starts writes every record in full. A log therefore holds
// exactly the inputs the filter saw.
//
// Inputs come through three borrowed seams, installed by the vehicle at
// start-up (tests install fakes): the sensor reads (HK_AHRS_Sensors), the
// vehicle's state as the AHRS keeps it (HK_DAL::Sources), and the log
// (HK_DAL::Writer; by default the logger singleton). Without sensors or
// sources the snapshots stay zero.
//
// Rangefinders are snapshotted when the sensors report any (RRNH/RRNI).
// This board has no airspeed sensor: its records are defined, but no
// snapshot of it is made. Of visual odometry the frame keeps only whether
// one is configured and present; its samples come through the pushes.
//
// Context: main thread (the EKF inside the AHRS update).

#include "core/common/Location.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector3.hpp"
#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
#include "estimation/dal/HK_DAL_Baro.hpp"
#include "estimation/dal/HK_DAL_Compass.hpp"
#include "estimation/dal/HK_DAL_GPS.hpp"
#include "estimation/dal/HK_DAL_InertialSensor.hpp"
#include "estimation/dal/HK_DAL_RangeFinder.hpp"
#include "estimation/dal/HK_DAL_Record.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"

#include "hal/Util.hpp"

#include <cstddef>
#include <cstdint>

class HK_DAL {
public:
    // Bit set of the estimator calls that share a frame.
    enum class FrameType : uint8_t {
        InitialiseFilterEKF3 = 1U << 2,
        UpdateFilterEKF3 = 1U << 3,
        LogWriteEKF3 = 1U << 5,
    };
    enum class EKFType : uint8_t { EKF3 = 1 };
    // Events of the REV3 record.
    enum class Event : uint8_t {
        resetGyroBias = 0,
        resetHeightDatum = 1,
        requestYawReset = 11,
        checkLaneSwitch = 12,
        setSourceSet0 = 13,
        setSourceSet1 = 14,
        setSourceSet2 = 15,
    };
    // Bits of RFRN's state byte.
    static constexpr uint8_t RFRN_ARMED = 1U << 0;
    static constexpr uint8_t RFRN_FLY_FORWARD = 1U << 2;
    static constexpr uint8_t RFRN_AIRSPEED_IN_USE = 1U << 3;
    static constexpr uint8_t RFRN_OPTICAL_FLOW = 1U << 4;
    static constexpr uint8_t RFRN_WHEEL_ENCODER = 1U << 5;
    static constexpr uint8_t RFRN_TAKEOFF_EXPECTED = 1U << 6;
    static constexpr uint8_t RFRN_TOUCHDOWN_EXPECTED = 1U << 7;

    // What the frame takes of the vehicle and the AHRS.
    struct VehicleState {
        Location home;
        Vector3<float> trim_rad;    // AHRS_TRIM
        Matrix3<float> trim_matrix; // vehicle body -> autopilot body
        uint8_t vehicle_class = 0;
        uint8_t ekf_type = 0; // AHRS_EKF_TYPE
        bool armed = false;
        bool fly_forward = false;
        bool airspeed_in_use = false; // the active airspeed sensor, in use and healthy
        bool takeoff_expected = false;
        bool touchdown_expected = false;
        bool likely_flying = false;
        uint32_t likely_flying_since_ms = 0;
    };
    class Sources {
    public:
        virtual void vehicle_state(VehicleState &state) const = 0;
        // Relays an expected take-off to the AHRS.
        virtual void set_takeoff_expected() = 0;

    protected:
        ~Sources() = default;
    };
    class Writer {
    public:
        // A log has started.
        virtual bool log_started() const = 0;
        // The logger lets the filter start (HK_Logger::allow_start_ekf).
        virtual bool allow_start_ekf() const = 0;
        // HK_Logger::WriteReplayBlock: false when the record was not taken.
        virtual bool write_replay(uint8_t id, const void *payload, uint16_t len) = 0;

    protected:
        ~Writer() = default;
    };

    // Every record zeroed, the external-navigation quaternion (1, 0, 0, 0).
    HK_DAL();
    HK_DAL(const HK_DAL &) = delete;
    HK_DAL &operator=(const HK_DAL &) = delete;

    // The seams (borrowed; null detaches). writer null: the logger singleton.
    void set_sensors(HK_AHRS_Sensors *sensors) { _sensors = sensors; }
    void set_sources(Sources *sources) { _sources = sources; }
    void set_writer(Writer *writer) { _writer = writer; }

    // Opens a frame for an estimator call, or ORs the call into the
    // current frame when the IMU sample has not changed since.
    void start_frame(FrameType type);
    // Ends the current frame: RFRF when its types are non-zero.
    void end_frame();
    // Sets and returns the low-time bit of (type, core): true when more
    // than a third of the loop time has passed since the IMU sample.
    bool ekf_low_time_remaining(EKFType type, uint8_t core);

    void log_event3(Event event);
    void log_SetOriginLLH3(const Location &loc);

    // The filter's pushed measurements: each ends the frame and is written
    // if it changed.
    void writeOptFlowMeas(uint8_t quality, const Vector2<float> &raw_flow_rates_rad_s,
                          const Vector2<float> &raw_gyro_rates_rad_s, uint32_t msec_flow_meas,
                          const Vector3<float> &pos_offset_m, float height_override_m);
    void writeExtNavData(const Vector3<float> &pos_m, const QuaternionT<float> &quat,
                         float pos_err_m, float ang_err_rad, uint32_t time_ms, uint16_t delay_ms,
                         uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                            uint16_t delay_ms);
    void writeWheelOdom(float del_ang_rad, float del_time_s, uint32_t time_ms,
                        const Vector3<float> &pos_offset_m, float radius_m);
    void writeBodyFrameOdom(float quality, const Vector3<float> &del_pos_m,
                            const Vector3<float> &del_ang_rad, float del_time_s, uint32_t time_ms,
                            uint16_t delay_ms, const Vector3<float> &pos_offset_m);

    // Writes rec (id's payload) unless logging has not started, or old is
    // given, nothing forces the write and the bytes are unchanged. The
    // write-failed flag takes the inverse of the writer's answer.
    template <typename T> void WriteLogMessage(uint8_t id, HK_DAL_Record<T> &rec, const T *old)
    {
        write_log_message(id, &rec.body, old, uint16_t(sizeof(T)), rec.write_failed);
    }

    // Relays an expected take-off to the AHRS.
    void set_takeoff_expected();

    // Free heap in bytes as the frame's snapshot saw it (RFRN).
    uint32_t available_memory() const { return _RFRN.body.available_memory; }
    // Zero-filled memory of the given kind from the board (kept for the
    // life of the system); null when there is none.
    void *malloc_type(size_t size, HK_HAL::Util::Memory_Type mem_type);
    // Every core logs.
    static uint8_t logging_core(uint8_t core) { return core; }

    // ---- the frame's snapshot
    uint64_t micros64() const { return _RFRH.body.time_us; }
    uint32_t micros() const { return _micros; }
    // ms since the vehicle's likely-flying flag was set, 0 while clear.
    uint32_t time_flying_ms() const { return _RFRH.body.time_flying_ms; }
    uint32_t millis() const { return _millis; }
    const Location &get_home() const { return _home; }
    const Matrix3<float> &get_rotation_vehicle_body_to_autopilot_body() const
    {
        return _trim_matrix;
    }
    const log_RFRN &rfrn() const { return _RFRN.body; }
    uint8_t frame_types() const { return _frame_types; }
    uint8_t core_slow() const { return _RFRF.body.core_slow; }
    bool logging_started() const { return _logging_started; }
    bool armed() const { return (_RFRN.body.state_bitmask & RFRN_ARMED) != 0; }
    HK_DAL_InertialSensor &ins() { return _ins; }
    HK_DAL_Baro &baro() { return _baro; }
    HK_DAL_GPS &gps() { return _gps; }
    HK_DAL_Compass &compass() { return _compass; }
    // The rangefinders' snapshot; null when the frame saw none.
    const HK_DAL_RangeFinder *rangefinder() const
    {
        return _rangefinder.num_sensors() > 0 ? &_rangefinder : nullptr;
    }
    bool force_write() const { return _force_write; }
    // Whether the frame saw a visual-odometry sensor configured and present
    // (its samples reach the filter through the pushes, not a snapshot).
    bool visual_odom_enabled() const { return _visual_odom_enabled; }
    // Optical flow enabled, a wheel encoder configured (the frame's RFRN).
    bool opticalflow_enabled() const { return (_RFRN.body.state_bitmask & RFRN_OPTICAL_FLOW) != 0; }
    bool wheelencoder_enabled() const
    {
        return (_RFRN.body.state_bitmask & RFRN_WHEEL_ENCODER) != 0;
    }
    // Some rangefinder of the frame faces down (orientation pitch 270).
    bool have_downward_rangefinder() const;

private:
    void write_log_message(uint8_t id, const void *body, const void *old, uint16_t len,
                           uint8_t &write_failed);
    bool writer_log_started() const;
    bool writer_allow_start_ekf() const;
    void refresh_rfrn();

    HK_AHRS_Sensors *_sensors = nullptr;
    Sources *_sources = nullptr;
    Writer *_writer = nullptr;

    bool _initialised = false;
    bool _logging_started = false;
    bool _force_write = false;
    bool _visual_odom_enabled = false;
    uint8_t _frame_types = 0;
    uint32_t _last_imu_time_us = 0;
    bool _have_imu_time = false;
    uint32_t _micros = 0;
    uint32_t _millis = 0;
    Location _home;
    Matrix3<float> _trim_matrix = Matrix3<float>::identity();

    HK_DAL_Record<log_RFRH> _RFRH;
    HK_DAL_Record<log_RFRF> _RFRF;
    HK_DAL_Record<log_RFRN> _RFRN;
    HK_DAL_Record<log_REV3> _REV3;
    HK_DAL_Record<log_RSO3> _RSO3;
    HK_DAL_Record<log_ROFH> _ROFH;
    HK_DAL_Record<log_REPH> _REPH;
    HK_DAL_Record<log_REVH> _REVH;
    HK_DAL_Record<log_RWOH> _RWOH;
    HK_DAL_Record<log_RBOH> _RBOH;

    HK_DAL_InertialSensor _ins;
    HK_DAL_Baro _baro;
    HK_DAL_GPS _gps;
    HK_DAL_Compass _compass;
    HK_DAL_RangeFinder _rangefinder;
};

namespace HK {
// The layer, made on first use.
HK_DAL &dal();
} // namespace HK

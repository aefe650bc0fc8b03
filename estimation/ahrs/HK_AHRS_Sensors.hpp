#pragma once
// HK_AHRS_Sensors: what the estimators read of the sensor front ends: the
// inertial sensors, barometers, compasses and GPS receivers. The DCM reads
// it on every update; the data access layer (HK_DAL) copies it into its
// snapshots once per estimator frame.
//
// Why a seam instead of the front ends themselves: the estimator's tests
// drive it with set values (a tilted accelerometer, a GPS course), and the
// front ends of the compass and the GPS are built beside this code. The
// vehicle installs HK_AHRS_FrontEnds, which answers from the real front
// ends; what a front end lacks answers "absent" (no compass, no fix).
//
// Readers return copies of small records; each field carries its unit.
// Instances beyond a front end's count read as absent (all zero).
//
// Context: main thread; nothing blocks except ins_update() and
// ins_wait_for_sample(), which wait for the next inertial sample.

#include "core/common/Location.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/Rotation.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class HK_AHRS_Sensors {
public:
    static constexpr uint8_t MAX_IMUS = 2;
    static constexpr uint8_t MAX_BAROS = 3;
    static constexpr uint8_t MAX_COMPASSES = 3;
    // Receivers 0 and 1 and the blended solution (instance 2).
    static constexpr uint8_t MAX_GPS = 3;

    // GPS status values, as the GPS front end reports them.
    static constexpr uint8_t GPS_NO_GPS = 0;
    static constexpr uint8_t GPS_NO_FIX = 1;
    static constexpr uint8_t GPS_FIX_2D = 2;
    static constexpr uint8_t GPS_FIX_3D = 3;

    // One inertial instance as published by the last update.
    struct Imu {
        Vector3<float> gyro_rad_s;
        Vector3<float> accel_m_s2;
        Vector3<float> delta_angle_rad;
        float delta_angle_dt_s = 0.0f;
        bool delta_angle_ok = false;
        Vector3<float> delta_velocity_m_s;
        float delta_velocity_dt_s = 0.0f;
        bool delta_velocity_ok = false;
        bool gyro_healthy = false;
        bool accel_healthy = false;
        bool use_gyro = false;
        bool use_accel = false;
        Vector3<float> pos_offset_m; // body frame
    };
    struct ImuSet {
        uint8_t gyro_count = 0;
        uint8_t accel_count = 0;
        uint8_t primary_gyro = 0;
        uint8_t primary_accel = 0;
        uint16_t loop_rate_hz = 0;
        float loop_delta_t_s = 0.0f; // what the current sample covers
        uint32_t last_update_us = 0; // time of the last published sample
    };

    struct Baro {
        bool healthy = false;
        float altitude_m = 0.0f; // above the calibration point
        uint32_t last_update_ms = 0;
    };

    struct Compass {
        bool healthy = false;
        bool use_for_yaw = false;
        bool have_scale_factor = false;
        Vector3<float> field_mgauss; // body frame, corrected
        Vector3<float> offsets_mgauss;
        uint32_t last_update_us = 0;
    };
    struct CompassSet {
        bool enabled = false;   // COMPASS_ENABLE set
        bool available = false; // enabled, with a driver
        uint8_t count = 0;
        uint8_t enabled_count = 0;
        uint8_t primary = 0;
        uint8_t first_usable = 0;
        bool use_for_yaw = false; // the primary is used for yaw
        bool auto_declination = false;
        bool learn_in_flight = false; // COMPASS_LEARN 3
        bool consistent = false;
        bool calibrating = false;
        float declination_rad = 0.0f;
    };

    struct Gps {
        uint8_t status = GPS_NO_GPS;
        Location location; // absolute altitude
        Vector3<float> velocity_ned_m_s;
        bool have_vertical_velocity = false;
        uint8_t num_sats = 0;
        float ground_speed_m_s = 0.0f;
        float ground_course_deg = 0.0f;
        uint32_t last_fix_ms = 0;
        uint32_t last_message_ms = 0;
        bool lag_ok = false;
        float lag_s = 0.0f;
        uint16_t hdop = 9999; // cm
        bool speed_accuracy_ok = false;
        float speed_accuracy_m_s = 0.0f;
        bool horizontal_accuracy_ok = false;
        float horizontal_accuracy_m = 0.0f;
        bool vertical_accuracy_ok = false;
        float vertical_accuracy_m = 0.0f;
        bool yaw_ok = false;
        float yaw_deg = 0.0f;
        float yaw_accuracy_deg = 0.0f;
        uint32_t yaw_time_ms = 0;
        Vector3<float> antenna_offset_m;
    };

    // ---- inertial sensors
    virtual ImuSet ins_set() const = 0;
    virtual Imu ins(uint8_t i) const = 0;
    // Publishes the next sample (HK_InertialSensor::update).
    virtual void ins_update() = 0;
    // Waits for the next sample time (HK_InertialSensor::wait_for_sample).
    virtual void ins_wait_for_sample() = 0;
    virtual void ins_set_board_orientation(Rotation r) = 0;

    // ---- barometers
    virtual uint8_t baro_count() const = 0;
    virtual uint8_t baro_primary() const = 0;
    virtual Baro baro(uint8_t i) const = 0;
    virtual float baro_climb_rate_m_s() = 0;
    virtual float baro_eas2tas() = 0;
    virtual void baro_update_calibration() = 0;

    // ---- compasses
    virtual CompassSet compass_set() const = 0;
    virtual Compass compass(uint8_t i) const = 0;
    // Compass::read(): true when new data arrived.
    virtual bool compass_read() = 0;
    // The heading (rad, declination applied) of the primary compass for an
    // attitude whose body-to-NED matrix is dcm.
    virtual float compass_heading_rad(const Matrix3<float> &dcm) const = 0;
    virtual void compass_set_board_orientation(Rotation r) = 0;

    // ---- GPS receivers
    virtual uint8_t gps_count() const = 0;
    virtual uint8_t gps_primary() const = 0;
    virtual Gps gps(uint8_t i) const = 0;

    // ---- rangefinders (optional: none unless the vehicle installs them)
    static constexpr uint8_t MAX_RANGEFINDERS = 10;
    // The front end's view of the downward orientation (pitch 270).
    struct RangeFinderSet {
        uint8_t num_sensors = 0;
        int16_t ground_clearance_cm_down = 0;
        int16_t max_distance_cm_down = 0;
    };
    // One rangefinder as its last update left it.
    struct RangeFinder {
        uint8_t orientation = 0; // Rotation value
        uint8_t status = 0;      // RangeFinder::Status value (4 good)
        uint16_t distance_cm = 0;
        Vector3<float> pos_offset_m; // body frame
    };
    virtual RangeFinderSet rangefinder_set() const { return RangeFinderSet(); }
    virtual RangeFinder rangefinder(uint8_t i) const
    {
        (void)i;
        return RangeFinder();
    }

    // ---- optional sensors this board may lack
    virtual bool have_rangefinder() const { return rangefinder_set().num_sensors > 0; }
    virtual bool have_airspeed() const { return false; }
    // A visual-odometry sensor is configured (VISO_TYPE) and its backend
    // exists.
    virtual bool have_visual_odom() const { return false; }
    virtual bool optical_flow_enabled() const { return false; }
    virtual bool wheel_encoder_configured() const { return false; }

protected:
    ~HK_AHRS_Sensors() = default;
};

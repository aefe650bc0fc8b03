#pragma once
// HK_RCTelemetryState: what the RC-link telemetry reads of the vehicle,
// the sensors and the RC receiver, in the units the links send. The
// telemetry never reaches the front ends itself: the firmware gives it
// HK_RCTelemetryVehicleState (which reads the AHRS, GPS, batteries,
// barometer, ground-station front end and GHST decoder), tests and fuzz
// targets give it a fake. Each call is a fresh reading; none blocks for
// longer than the front end's own lock.
//
// Calling context: the RC input thread (GHST), any thread for texts.

#include "hal/Semaphore.hpp"

#include <cstdint>

class HK_RCTelemetryState {
public:
    // The first battery monitor's reading.
    struct Battery {
        float voltage_v = 0.0f;
        bool has_current = false;
        float current_a = 0.0f; // positive discharging
        bool has_consumed = false;
        float consumed_mah = 0.0f;
        int32_t capacity_mah = 0; // the pack's capacity setting
    };
    // GPS instance 0 (the primary).
    struct Gps {
        uint8_t status = 0; // 0 none ... 3 3-D fix, above for better fixes
        int32_t lat_e7 = 0; // 1e-7 degrees
        int32_t lon_e7 = 0;
        int32_t alt_cm = 0; // above mean sea level
        float ground_speed_m_s = 0.0f;
        float ground_course_deg = 0.0f; // 0..360
        uint8_t num_sats = 0;
        uint16_t hdop_cm = 9999; // HDOP x 100
    };
    // The AHRS location relative to home.
    struct Home {
        bool valid = false; // location known and home set
        float distance_m = 0.0f;
        int32_t bearing_cd = 0; // 0..35999
    };
    // The AHRS estimator's variances (test ratios; 1 is the gate).
    struct Variances {
        bool valid = false;
        float velocity = 0.0f;
        float pos_horiz = 0.0f;
        float pos_vert = 0.0f;
        float compass = 0.0f; // length of the three-axis vector
        float terrain_alt = 0.0f;
    };
    // The GHST decoder, when one runs.
    struct GhostLink {
        bool present = false;  // a GHST decoder exists
        bool own_port = false; // its receiver is on a serial port of its own
        bool detected = false; // GHST is the detected protocol on that port
        bool port_initialised = false;
        bool port_dma = false; // the port receives by DMA
        uint8_t rf_mode = 15;  // last reported RF mode
        uint16_t link_rate_hz = 0;
    };

    // The AHRS navigation solution.
    struct Nav {
        bool has_location = false;
        int32_t lat_e7 = 0, lon_e7 = 0;
        int32_t alt_cm = 0;       // above mean sea level
        bool has_rel_alt = false; // altitude above home known
        float rel_alt_m = 0.0f;
        bool has_climb = false; // the estimate's upward velocity
        float climb_m_s = 0.0f; // (else the barometer's climb rate)
        float ground_speed_m_s = 0.0f;
        int32_t yaw_cd = 0; // 0..35999
    };

    virtual uint32_t millis() = 0;
    virtual bool armed() = 0;
    // RC_OPTIONS.
    virtual uint32_t rc_options() = 0;
    // A serial port is assigned to RC input (serial protocol 23).
    virtual bool rc_input_port_assigned() = 0;
    // "Halvtrak V4.5.7 (...)".
    virtual const char *firmware_string() = 0;
    // The ground-station front end's frame description, null without one.
    virtual const char *frame_string() = 0;
    // The SYS_STATUS sensor words (MAV_SYS_STATUS_SENSOR bits); false
    // when there is no ground-station front end.
    virtual bool sensor_flags(uint32_t &present, uint32_t &enabled, uint32_t &healthy) = 0;
    virtual Variances variances() = 0;

    // Compass heading for the AHRS rotation, degrees, -180..180.
    virtual float heading_deg() = 0;
    // Barometric altitude, m above the calibration point.
    virtual float baro_altitude_m() = 0;
    virtual Battery battery() = 0;
    // Board supply voltage, V.
    virtual float board_voltage_v() = 0;
    virtual Gps gps() = 0;
    virtual Home home() = 0;
    virtual GhostLink ghost_link() = 0;
    // FrSky readings; the defaults read as absent.
    virtual Nav nav() { return Nav{}; }
    // The vehicle's mode number.
    virtual uint8_t mode_number() { return 0; }
    // The first battery's remaining capacity, %; false when not known.
    virtual bool battery_remaining_pct(uint8_t &pct)
    {
        pct = 0;
        return false;
    }
    // RPM sensor instances (0..2) and their readings.
    virtual uint8_t rpm_instances() { return 0; }
    virtual bool rpm(uint8_t instance, float &rpm)
    {
        (void)instance;
        rpm = 0.0f;
        return false;
    }
    // ---- the passthrough's readings; the defaults read as absent.
    // The autopilot status flags (notification flags and the vehicle).
    struct Status {
        bool initialised = false; // the vehicle finished its start-up
        bool simple = false;      // simple-mode input active
        bool super_simple = false;
        bool flying = false;
        bool armed = false;
        bool battery_failsafe = false;
        bool ekf_bad = false;
        bool any_failsafe = false;  // battery, ground station or radio
        bool fence_enabled = false; // enabled and present
        bool fence_breached = false;
        int16_t throttle_pct = 0; // the first MAVLink link's throttle
        float imu_temp_c = 0.0f;  // first inertial sensor
    };
    virtual Status status() { return Status{}; }
    // The attitude the vehicle displays, degrees.
    virtual void display_roll_pitch_deg(float &roll_deg, float &pitch_deg)
    {
        roll_deg = 0.0f;
        pitch_deg = 0.0f;
    }
    // The downward rangefinder's distance, cm; false without one.
    virtual bool rangefinder_down_cm(uint32_t &cm)
    {
        cm = 0;
        return false;
    }
    // The true airspeed estimate, m/s; false when none is available.
    virtual bool airspeed_m_s(float &speed)
    {
        speed = 0.0f;
        return false;
    }
    // Battery monitors and the second one's reading.
    virtual uint8_t battery_count() { return 1; }
    virtual Battery battery2() { return Battery{}; }
    // The MAVLink type of our HEARTBEAT (10 ground rover, 11 boat).
    virtual uint8_t mav_type() { return 10; }
    // The current mission index (0 none) and the distance (m) and bearing
    // (degrees, 0..360) to that waypoint; false without a mission.
    virtual bool waypoint(uint16_t &index, float &distance_m, float &bearing_deg)
    {
        index = 0;
        distance_m = 0.0f;
        bearing_deg = 0.0f;
        return false;
    }
    // The wind vane's true and apparent wind: directions degrees 0..360,
    // speeds m/s; false without an enabled wind vane.
    struct Wind {
        float true_dir_deg = 0.0f;
        float true_speed_m_s = 0.0f;
        float apparent_dir_deg = 0.0f;
        float apparent_speed_m_s = 0.0f;
    };
    virtual bool wind(Wind &w)
    {
        w = Wind{};
        return false;
    }

    // ---- what a transmitter script may ask (MAVlite).
    enum class ParamResult : uint8_t { OK, NOT_FOUND, DENIED, SAVE_FAILED };
    // The named parameter's value; false when it cannot be read.
    virtual bool param_get(const char *name, float &value)
    {
        (void)name;
        value = 0.0f;
        return false;
    }
    // Sets and saves the named parameter through the ground station's own
    // write check (read-only and internal parameters are denied).
    virtual ParamResult param_set(const char *name, float value)
    {
        (void)name;
        (void)value;
        return ParamResult::NOT_FOUND;
    }
    // The vehicle's set_mode (mode-change reason: the transmitter's
    // telemetry); true when accepted.
    virtual bool set_mode(uint8_t mode)
    {
        (void)mode;
        return false;
    }
    // Reboots the board (does not return on the board).
    virtual void reboot() {}
    // The geofence: whether one exists, and switching it on or off.
    virtual bool fence_present() { return false; }
    virtual void set_fence_enabled(bool enable) { (void)enable; }
    // Recalibrates the barometer; calibrates the airspeed sensor when an
    // airspeed sensor object exists.
    virtual void calibrate_baro() {}
    virtual void calibrate_airspeed() {}

    // A new lock for the text queue (owned by the caller), or null where
    // one thread does everything (tests, fuzz targets).
    virtual HK_HAL::Semaphore *new_semaphore() { return nullptr; }
    // Shows a text to people (the ground-station front end's send_text).
    virtual void send_text(uint8_t severity, const char *text) = 0;

protected:
    ~HK_RCTelemetryState() = default;
};

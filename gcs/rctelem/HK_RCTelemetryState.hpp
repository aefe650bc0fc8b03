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
    // A new lock for the text queue (owned by the caller), or null where
    // one thread does everything (tests, fuzz targets).
    virtual HK_HAL::Semaphore *new_semaphore() { return nullptr; }
    // Shows a text to people (the ground-station front end's send_text).
    virtual void send_text(uint8_t severity, const char *text) = 0;

protected:
    ~HK_RCTelemetryState() = default;
};

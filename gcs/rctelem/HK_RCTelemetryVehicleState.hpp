#pragma once
// HK_RCTelemetryVehicleState: the vehicle state the RC-link telemetry
// sends, read from the front ends that exist: AHRS (heading, location,
// home, variances), barometer, first battery monitor, GPS instance 0, the
// board's supply voltage, the ground-station front end (sensor words,
// texts, frame description, mode, fence, first link's throttle), the
// vehicle base (mode changes, reboot, display attitude, waypoint), the
// notification flags, the parameters, the serial manager, RC_OPTIONS and
// the GHST decoder. A front end that does not exist reads as zeros / not
// available. One object for the program (the vehicle owns it); every read
// is fresh.

#include "gcs/rctelem/HK_RCTelemetryState.hpp"

class HK_RCTelemetryVehicleState final : public HK_RCTelemetryState {
public:
    uint32_t millis() override;
    bool armed() override;
    uint32_t rc_options() override;
    bool rc_input_port_assigned() override;
    const char *firmware_string() override;
    const char *frame_string() override;
    bool sensor_flags(uint32_t &present, uint32_t &enabled, uint32_t &healthy) override;
    Variances variances() override;
    float heading_deg() override;
    float baro_altitude_m() override;
    Battery battery() override;
    float board_voltage_v() override;
    Gps gps() override;
    Home home() override;
    GhostLink ghost_link() override;
    void send_text(uint8_t severity, const char *text) override;
    HK_HAL::Semaphore *new_semaphore() override;
    Nav nav() override;
    uint8_t mode_number() override;
    bool battery_remaining_pct(uint8_t &pct) override;
    uint8_t rpm_instances() override;
    bool rpm(uint8_t instance, float &rpm) override;
    Status status() override;
    void display_roll_pitch_deg(float &roll_deg, float &pitch_deg) override;
    bool rangefinder_down_cm(uint32_t &cm) override;
    bool airspeed_m_s(float &speed) override;
    uint8_t battery_count() override;
    Battery battery2() override;
    uint8_t mav_type() override;
    bool waypoint(uint16_t &index, float &distance_m, float &bearing_deg) override;
    bool wind(Wind &w) override;
    bool param_get(const char *name, float &value) override;
    ParamResult param_set(const char *name, float value) override;
    bool set_mode(uint8_t mode) override;
    void reboot() override;
    bool fence_present() override;
    void set_fence_enabled(bool enable) override;
    void calibrate_baro() override;
    void calibrate_airspeed() override;

private:
    Battery battery_of(uint8_t instance);
};

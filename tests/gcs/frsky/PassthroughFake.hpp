// The RC-link telemetry fake with what the passthrough and the MAVlite
// handler also read and do: status flags, attitude, second battery,
// waypoint, wind, parameters (a small table with one read-only entry),
// mode changes, the fence, calibrations and reboot, all recorded.
#pragma once

#include "tests/gcs/rctelem/FakeTelemetryState.hpp"

#include <map>
#include <string>
#include <vector>

namespace frsky_test {

// A test sets the public fields and the overrides hand them out unchanged or with a presence flag.
// The defaults describe a vehicle with one battery and no rangefinder, airspeed, mission, wind,
// RPM or fence, so a test switches on what it needs.
class PassthroughFake : public rctelem_test::FakeTelemetryState {
public:
    Status status_state;
    float roll_deg = 0.0f, pitch_deg = 0.0f;
    int32_t range_cm = -1;  // -1: no rangefinder
    float airspeed = -1.0f; // -1: none
    uint8_t batteries = 1;
    Battery batt2;
    uint8_t type = 10;
    bool have_mission = false;
    uint16_t wp_index = 0;
    float wp_distance_m = 0.0f, wp_bearing_deg = 0.0f;
    bool have_wind = false;
    Wind wind_state;
    uint8_t rpm_count = 0;
    float rpm_values[2] = {0.0f, 0.0f};

    // Entries must exist here to be written: param_set never adds one.
    std::map<std::string, float> params = {{"CRUISE_SPEED", 2.0f}, {"STAT_BOOTCNT", 7.0f}};
    std::string read_only = "STAT_BOOTCNT";
    std::vector<uint8_t> modes_asked;
    bool accept_mode = true;
    bool has_fence = false;
    // One entry a call, in order, so a request denied before it reaches the vehicle leaves no
    // trace.
    std::vector<bool> fence_calls;
    int baro_calibrations = 0;
    int airspeed_calibrations = 0;
    int reboots = 0;

    Status status() override { return status_state; }
    void display_roll_pitch_deg(float &r, float &p) override
    {
        r = roll_deg;
        p = pitch_deg;
    }
    bool rangefinder_down_cm(uint32_t &cm) override
    {
        // The -1 marker must not reach the cast, where it would wrap to 4294967295; cm reads 0 and
        // the return value says there is no range.
        cm = range_cm < 0 ? 0 : uint32_t(range_cm);
        return range_cm >= 0;
    }
    bool airspeed_m_s(float &s) override
    {
        // Written even when there is no sensor, so s may be -1; the return value decides.
        s = airspeed;
        return airspeed >= 0.0f;
    }
    uint8_t battery_count() override { return batteries; }
    Battery battery2() override { return batt2; }
    uint8_t mav_type() override { return type; }
    bool waypoint(uint16_t &index, float &d, float &b) override
    {
        index = wp_index;
        d = wp_distance_m;
        b = wp_bearing_deg;
        return have_mission;
    }
    bool wind(Wind &w) override
    {
        w = wind_state;
        return have_wind;
    }
    uint8_t rpm_instances() override { return rpm_count; }
    bool rpm(uint8_t instance, float &r) override
    {
        // rpm_values has two places, so rpm_count must stay at 2 or below. A present instance
        // returns true even when its value is 0.
        r = instance < rpm_count ? rpm_values[instance] : 0.0f;
        return instance < rpm_count;
    }
    bool param_get(const char *name, float &value) override
    {
        auto it = params.find(name);
        if (it == params.end()) {
            return false;
        }
        value = it->second;
        return true;
    }
    ParamResult param_set(const char *name, float value) override
    {
        auto it = params.find(name);
        if (it == params.end()) {
            return ParamResult::NOT_FOUND;
        }
        // read_only is a std::string, so this compares the text, not the pointers. The lookup
        // comes first, so an unknown name is NOT_FOUND.
        if (read_only == name) {
            return ParamResult::DENIED;
        }
        it->second = value;
        return ParamResult::OK;
    }
    bool set_mode(uint8_t mode) override
    {
        // Recorded before the answer, so a refused mode is listed too.
        modes_asked.push_back(mode);
        return accept_mode;
    }
    void reboot() override { reboots++; }
    bool fence_present() override { return has_fence; }
    void set_fence_enabled(bool enable) override { fence_calls.push_back(enable); }
    void calibrate_baro() override { baro_calibrations++; }
    void calibrate_airspeed() override { airspeed_calibrations++; }
};

} // namespace frsky_test

// A vehicle state for the RC-link telemetry tests: every reading is a
// field the test sets, the clock is the test's, and texts sent to people
// are recorded.
#pragma once

#include "gcs/rctelem/HK_RCTelemetryState.hpp"

#include <string>
#include <utility>
#include <vector>

namespace rctelem_test {

// Stands in for the vehicle: each reading override hands back the current value of a plain field,
// so a test changes a reading by assignment and the telemetry code sees it at its next call. Time
// moves only when the test sets now_ms. Outgoing texts go the other way, into a list that
// count_sent searches.
class FakeTelemetryState : public HK_RCTelemetryState {
public:
    uint32_t now_ms = 0;
    bool is_armed = false;
    uint32_t options = 0;
    bool rcin_port = true;
    const char *fw = "Halvtrak V4.5.7 (abcdef01)";
    const char *frame = nullptr;
    bool have_flags = true;
    uint32_t present = 0, enabled = 0, healthy = 0;
    Variances var;
    float heading = 0.0f;
    float baro_alt = 0.0f;
    Battery batt;
    float board_v = 0.0f;
    Gps gps_state;
    Home home_state;
    GhostLink link;
    Nav nav_state;
    uint8_t mode = 0;
    int remaining_pct = -1; // -1: not known
    std::vector<std::pair<uint8_t, std::string>> sent;

    // Starts with a working link in RF mode 5 at 55 Hz, so a test need clear only the one
    // condition it is about.
    FakeTelemetryState()
    {
        link.present = true;
        link.own_port = true;
        link.detected = true;
        link.port_initialised = true;
        link.port_dma = true;
        link.rf_mode = 5;
        link.link_rate_hz = 55;
    }

    uint32_t millis() override { return now_ms; }
    bool armed() override { return is_armed; }
    uint32_t rc_options() override { return options; }
    bool rc_input_port_assigned() override { return rcin_port; }
    const char *firmware_string() override { return fw; }
    const char *frame_string() override { return frame; }
    bool sensor_flags(uint32_t &p, uint32_t &e, uint32_t &h) override
    {
        p = present;
        e = enabled;
        h = healthy;
        return have_flags;
    }
    Variances variances() override { return var; }
    float heading_deg() override { return heading; }
    float baro_altitude_m() override { return baro_alt; }
    Battery battery() override { return batt; }
    float board_voltage_v() override { return board_v; }
    Gps gps() override { return gps_state; }
    Home home() override { return home_state; }
    GhostLink ghost_link() override { return link; }
    void send_text(uint8_t severity, const char *text) override
    {
        // The text is copied into a std::string, so the caller may reuse its buffer; text must not
        // be null.
        sent.emplace_back(severity, text);
    }
    Nav nav() override { return nav_state; }
    uint8_t mode_number() override { return mode; }
    bool battery_remaining_pct(uint8_t &pct) override
    {
        // pct is written even when the charge is not known: -1 gives 0 and false, 87 gives 87 and
        // true.
        pct = remaining_pct < 0 ? 0 : uint8_t(remaining_pct);
        return remaining_pct >= 0;
    }

    // Counts whole-string matches only and ignores the severity.
    size_t count_sent(const std::string &t) const
    {
        size_t n = 0;
        for (const auto &s : sent) {
            n += s.second == t ? 1 : 0;
        }
        return n;
    }
};

} // namespace rctelem_test

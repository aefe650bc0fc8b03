// HK_ESC_Telem: the one store of telemetry from the ESCs, for up to 16 of
// them (index 0..15: the motor's output channel counted from 0, plus any
// offset a source applies).
//
// Sources (HK_ESC_Telem_Backend: ESC serial telemetry, DroneCAN and
// PiccoloCAN drivers) and RPM sensors configured to feed an ESC index push
// RPM and telemetry from their threads; the battery monitor, the RPM
// sensor, the harmonic notch, the ground-station link and the logger read
// it on the main thread. Each record is written and copied inside a short
// kernel critical section (a few dozen bytes), so a reader never sees one
// half-updated; no lock is held across calls.
//
// Staleness: an ESC's RPM is valid for 1 s after its last report, its
// telemetry for 5 s. Out-of-range indices are ignored by every operation.
#pragma once

#include <cstdint>

#include "core/param/HK_Param.hpp"
#include "io/esc_telem/HK_ESC_Telem_Backend.hpp"

class HK_ESC_Telem {
public:
    static constexpr uint8_t ESC_TELEM_MAX_ESCS = 16;
    static constexpr uint32_t ESC_RPM_DATA_TIMEOUT_US = 1000000;
    static constexpr uint8_t MAVLINK_GROUPS = 4; // of four ESCs each
    static constexpr uint8_t MAVLINK_PAYLOAD_LEN = 44;

    using RpmData = HK_ESC_Telem_Backend::RpmData;
    using TelemetryData = HK_ESC_Telem_Backend::TelemetryData;

    // ESC_TLM_ parameters.
    struct Params {
        int8_t mavlink_offset =
            0; // ESC_TLM_MAV_OFS: first ESC in the MAVLink messages (0..15 used)
    };
    static constexpr uint8_t NUM_PARAMS = 1;
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    // Registers the singleton; a second instance stops the system ("Too
    // many HK_ESC_Telem instances"). Static construction.
    HK_ESC_Telem();
    ~HK_ESC_Telem();
    HK_ESC_Telem(const HK_ESC_Telem &) = delete;
    HK_ESC_Telem &operator=(const HK_ESC_Telem &) = delete;

    static HK_ESC_Telem *get_singleton() { return _singleton; }
    Params &params() { return _params; }

    // A source's RPM report for one ESC (any thread). The update rate comes
    // from the interval since the previous report, held to 100 µs..10 s.
    void update_rpm(uint8_t esc_index, float new_rpm, float error_rate);
    // A source's telemetry for one ESC (any thread): the fields whose bit is
    // set in mask are copied; count, types and the update time follow.
    void update_telem_data(uint8_t esc_index, const TelemetryData &new_data, uint16_t mask);

    // The RPM moving from the previous report to the last one over one
    // reporting interval, then held. False above index 15, with no update
    // rate, or when no report came within 1 s.
    [[nodiscard]] bool get_rpm(uint8_t esc_index, float &rpm) const;
    // The last report as it came; false unless valid within 1 s.
    [[nodiscard]] bool get_raw_rpm(uint8_t esc_index, float &rpm) const;
    // Telemetry values: false above index 15, when stale (5 s), or when no
    // source ever reported that field.
    [[nodiscard]] bool get_temperature(uint8_t esc_index, int16_t &temp_cdeg) const;
    [[nodiscard]] bool get_voltage(uint8_t esc_index, float &volts) const;
    [[nodiscard]] bool get_current(uint8_t esc_index, float &amps) const;
    [[nodiscard]] bool get_consumption_mah(uint8_t esc_index, float &mah) const;

    // Mean of get_rpm over the ESCs of the mask (bits 0..15) that answer; 0
    // when none does.
    float get_average_motor_rpm(uint32_t servo_channel_mask) const;
    // Motor frequencies in Hz into freqs (at most nfreqs): RPM/60 for a valid
    // ESC, 0 for one that reported once and went quiet, nothing for one
    // that never reported. Returns how many were filled.
    uint8_t get_motor_frequencies_hz(uint8_t nfreqs, float *freqs) const;

    // Main-thread task, 100 Hz: writes an "ESC" record for each ESC with
    // new data while logging, and clears the RPM of ESCs quiet for 1 s.
    void update();

    // What send_esc_telemetry_mavlink did.
    enum class SendResult : uint8_t {
        SENT,         // every group with data went out (or nothing to send)
        OUT_OF_SPACE, // the channel lacked room; the next call resumes at that group
    };
    // Sends the ESC telemetry messages (11030, 11031, 11032, 11040: four
    // ESCs each, from ESC_TLM_MAV_OFS) on one MAVLink channel; groups with
    // no fresh data are skipped. Main thread. The caller counts an
    // OUT_OF_SPACE answer on its link.
    SendResult send_esc_telemetry_mavlink(uint8_t mav_chan);

    static bool rpm_data_within_timeout(const RpmData &data, uint32_t now_us, uint32_t timeout_us);

private:
    RpmData rpm_copy(uint8_t esc_index) const;
    TelemetryData telem_copy(uint8_t esc_index) const;
    static float interpolated_rpm(const RpmData &data, uint32_t now_us);
    bool group_has_data(uint8_t first_esc, uint32_t now_ms, uint32_t now_us) const;
    void pack_group(uint8_t first_esc, uint32_t now_us, uint8_t *payload) const;
    void write_log(uint8_t esc_index, const RpmData &rpm, const TelemetryData &telem,
                   uint32_t now_us);

    static HK_ESC_Telem *_singleton;

    RpmData _rpm_data[ESC_TELEM_MAX_ESCS];
    TelemetryData _telem_data[ESC_TELEM_MAX_ESCS];
    uint32_t _last_telem_log_ms[ESC_TELEM_MAX_ESCS] = {};
    uint32_t _last_rpm_log_us[ESC_TELEM_MAX_ESCS] = {};
    uint8_t _next_group = 0;
    volatile bool _have_data = false;
    Params _params;
};

namespace HK {
HK_ESC_Telem *esc_telem();
}

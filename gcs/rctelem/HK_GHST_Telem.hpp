#pragma once
// HK_GHST_Telem: telemetry over a GHST receiver link. The GHST decoder
// (io/rcprotocol) passes every good frame in (process_frame) and, when it
// may answer, asks for one frame to send (get_telem_data); this class picks
// the frame with the RC-link scheduler: attitude and barometer (0x27),
// battery (0x23), GPS position (0x25) and GPS velocity and home (0x26),
// each a 10-byte little-endian payload. Link-statistics frames carry the RF
// mode: telemetry goes out only in the modes that carry it (5, 6, 8, 10),
// and the high-rate modes (6, 10) get shorter minimum periods.
//
// One object (get_singleton), created by the first hook that finds the
// vehicle disarmed; it lives until power-off. While armed none is created,
// so arming never costs an allocation. The vehicle state it reads is the
// one installed with install() (borrowed, lives as long as the program).
//
// Threads: the hooks run in the RC input thread; texts may be queued from
// any thread.

#include "gcs/rctelem/HK_RCTelemetry.hpp"

#include <cstdint>

class HK_GHST_Telem : public HK_RCTelemetry {
public:
    static constexpr uint8_t PAYLOAD_LEN = 10;
    static constexpr uint8_t FRAME_ADDRESS = 0x89;
    static constexpr uint8_t TYPE_LINK_STATS = 0x13;
    static constexpr uint8_t TYPE_BATTERY = 0x23;
    static constexpr uint8_t TYPE_GPS_PRIMARY = 0x25;
    static constexpr uint8_t TYPE_GPS_SECONDARY = 0x26;
    static constexpr uint8_t TYPE_MAGBARO = 0x27;
    static constexpr uint32_t RF_MODE_CHECK_MS = 5000;
    static constexpr uint32_t OPTION_HIDE_RATE_TEXT = 1u << 9;
    static constexpr uint32_t OPTION_LQ_AS_RSSI = 1u << 11;

    // Packet kinds (scheduler entries).
    enum Kind : uint8_t { MAGBARO = 0, NONE = 1, BATTERY = 2, GPS_PRIMARY = 3, GPS_SECONDARY = 4 };

    explicit HK_GHST_Telem(HK_RCTelemetryState &state);

    // Sets the vehicle state the object reads (borrowed) and installs the
    // hooks into the GHST decoder. Start-up, once; null uninstalls (tests).
    static void install(HK_RCTelemetryState *state);
    // The object; created (and initialised) when none exists, a state is
    // installed and the vehicle is disarmed. Null otherwise.
    static HK_GHST_Telem *get_singleton();
    // Destroys the object (tests and fuzz targets only).
    static void destroy_singleton();

    // The decoder's hook for every good frame of frame_type. On link
    // statistics (0x13): telemetry follows the RF mode, and the RF-mode
    // bookkeeping runs. True when the object exists (the decoder may then
    // ask for a frame).
    static bool process_frame(uint8_t frame_type);
    // The decoder's hook when it may send: builds the next frame into
    // frame (frame[0] address 0x89, frame[1] length = payload + 2,
    // frame[2] type, then the payload; no CRC). size: the room in frame,
    // at least 13. is_tx_active: the transmitter is sending. True when a
    // frame was built.
    static bool get_telem_data(uint8_t *frame, uint8_t size, bool is_tx_active);

    // Only configures the scheduler when a serial port is assigned to RC
    // input. True.
    bool init() override;

    // The bookkeeping on a link-statistics frame: texts about the port and
    // the RF mode, and the rate table when the high-rate state changed.
    // False when GHST is not the locked protocol on an open port.
    bool process_rf_mode_changes();
    // Applies the rate table of the RF mode's class (high rate: 6 and 10).
    void update_custom_telemetry_rates(uint8_t rf_mode);
    bool packet_ready() const { return _packet_ready; }
    bool using_high_rates() const { return _high_rate; }

    // Builds the frame of kind into frame (as get_telem_data); false for
    // kind NONE or when the room is too small.
    bool build_frame(uint8_t *frame, uint8_t size);

protected:
    void setup_wfq_scheduler() override;
    bool is_packet_ready(uint8_t packet, bool queue_empty) override;
    void process_packet(uint8_t packet) override;

private:
    static void put_u16(uint8_t *p, uint16_t v);
    static void put_i32(uint8_t *p, int32_t v);
    static uint16_t clamp_u16(float v);
    void calc_attitude();
    void calc_battery();
    void calc_gps_primary();
    void calc_gps_secondary();

    uint8_t _payload[PAYLOAD_LEN] = {};
    uint8_t _payload_len = 0;
    uint8_t _frame_type = 0;
    bool _frame_ready = false;
    bool _packet_ready = false;
    bool _is_tx_active = false;

    uint8_t _last_rf_mode = 0;
    bool _high_rate = false;
    uint32_t _last_rf_check_ms = 0;
    uint16_t _rate_at_check = 0;
    bool _rf_checked = false;
    bool _lq_as_rssi = false;
};

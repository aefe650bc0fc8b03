#pragma once
// HK_RCProtocol_GHST: GHST frames on the added port at 416666 or 420000
// baud: 0x82, length (2..12: type, payload, CRC), type, payload, CRC-8/
// DVB-S2 over type and payload. Channel frames carry four 12-bit channels
// and four 8-bit auxiliary channels (types 0x10-0x12 and 0x30-0x32 place
// them at 5-8, 9-12 or 13-16); 0x13 and 0x33 carry link statistics.
// Never failsafe. Telemetry replies are written when the GHST telemetry
// (a seam, GhostTelemetry) asks for them.
//
// One instance only (a second stops the system).

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"

class HK_RCProtocol_GHST : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t FRAME_MAX = 14;
    static constexpr uint8_t NUM_CHANNELS = 16;

    // What the GHST telemetry offers the decoder.
    class GhostTelemetry {
    public:
        // A good frame of type arrived; returns true to reply now.
        virtual bool process_frame(uint8_t type) = 0;
        // Fills a frame to send without its CRC (buf[0] address, buf[1]
        // length L of 2..12, buf[2] type, then the payload); false when none.
        // rc_recent: an RC frame came within the last 500 ms.
        virtual bool get_telem_data(uint8_t *buf, uint8_t size, bool rc_recent) = 0;

    protected:
        ~GhostTelemetry() = default;
    };

    explicit HK_RCProtocol_GHST(HK_RCProtocol &frontend);
    ~HK_RCProtocol_GHST() override;

    void process_byte(uint8_t byte, uint32_t baud) override;
    void process_handshake(uint32_t baud) override;
    bool is_rx_active() const override;

    // Borrowed; null when there is no GHST telemetry. A decoder without
    // one of its own uses the one installed for every decoder.
    void set_telemetry(GhostTelemetry *telem) { _telem = telem; }
    // The telemetry every decoder uses (borrowed, lives as long as the
    // program); the telemetry installs itself at start-up. Null removes it.
    static void install_telemetry(GhostTelemetry *telem);
    const char *get_protocol_string() const { return "GHST"; }
    // RF mode of the last link-statistics frame (0 before one).
    uint8_t get_rf_mode() const { return _rf_mode; }
    // Link rate of the last RF mode, Hz (0 when unknown).
    uint16_t get_link_rate() const;
    bool is_telemetry_supported() const;
    static uint16_t link_rate_for_mode(uint8_t rf_mode);

    static HK_RCProtocol_GHST *get_singleton();

private:
    void frame_complete(uint32_t now_us);
    void decode_channels(uint8_t type, const uint8_t *payload);
    void decode_link_statistics(const uint8_t *payload);
    void process_telemetry(GhostTelemetry &telem);

    uint8_t _buf[FRAME_MAX] = {};
    uint8_t _len = 0;
    uint8_t _crc = 0;
    uint32_t _start_frame_us = 0;
    uint32_t _last_rx_ms = 0;
    uint32_t _last_rc_frame_ms = 0;
    uint32_t _frames_ever = 0;
    uint16_t _channels[NUM_CHANNELS] = {};
    int16_t _rssi = -1;
    int16_t _link_quality = -1;
    uint8_t _rf_mode = 0;
    GhostTelemetry *_telem = nullptr;
    uint8_t _pending[FRAME_MAX] = {};
    bool _pending_valid = false;
    bool _unbuffered = false; // the port writes replies at once
};

namespace HK {
HK_RCProtocol_GHST *ghost();
}

#pragma once
// HK_RCProtocol_FPort: FPort on an inverted line at 115200 8N1 (pulse pin
// through SoftSerial, or a port), frames delimited by 0x7E with 0x7D byte
// stuffing: control frames (length 0x19, type 0x00: sixteen 11-bit
// channels, flags, RSSI) and downlink polls (length 0x08, type 0x01),
// checked by an 8-bit sum with end-around carry. Polls are answered on the
// added port within 2500 µs of the last received byte.

#include "io/rcprotocol/HK_FrSkyTelemetrySource.hpp"
#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_FPort : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t CONTROL_FRAME_BYTES = 29;
    static constexpr uint8_t DOWNLINK_FRAME_BYTES = 12;

    HK_RCProtocol_FPort(HK_RCProtocol &frontend, bool inverted);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;

    // Borrowed; takes precedence over the installed source (null: that one).
    void set_telemetry(HK_FrSkyTelemetrySource *telem) { _telem = telem; }

private:
    HK_FrSkyTelemetrySource *telemetry() const
    {
        return _telem != nullptr ? _telem : HK_FrSkyTelemetrySource::installed();
    }
    void byte_in(uint8_t byte, uint32_t timestamp_us);
    void decode_control();
    void decode_downlink();
    void send_reply();

    SoftSerial _ss;
    uint8_t _buf[CONTROL_FRAME_BYTES] = {};
    uint8_t _ofs = 0;
    bool _escape = false;
    uint32_t _last_byte_us = 0;
    bool _polls_seen = false;
    uint8_t _null_count = 0;
    HK_FrSkyTelemetrySource *_telem = nullptr;
    HK_FrSkyTelemetrySource::Packet _pending{};
    bool _pending_valid = false;
};

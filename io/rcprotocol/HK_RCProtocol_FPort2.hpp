#pragma once
// HK_RCProtocol_FPort2: FPort2 on an inverted line at 115200 8N1, no
// stuffing and no frame markers: the first byte after a 2 ms gap is the
// length, which fixes the frame (13: 8 channels, 24: 16, 35: 24, 8: a
// downlink poll). Control frames have type 0xFF, channels as SBUS, flags,
// RSSI and an 8-bit sum with end-around carry. Polls of type 0x1B are
// answered on the added port within 2500 µs of the last received byte.

#include "io/rcprotocol/HK_FrSkyTelemetrySource.hpp"
#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_FPort2 : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_FRAME_BYTES = 38;

    HK_RCProtocol_FPort2(HK_RCProtocol &frontend, bool inverted);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;

    void set_telemetry(HK_FrSkyTelemetrySource *telem) { _telem = telem; }

    // Total frame bytes for a length byte, 0 when it is none of the four.
    static uint8_t frame_bytes(uint8_t length);

private:
    HK_FrSkyTelemetrySource *telemetry() const
    {
        return _telem != nullptr ? _telem : HK_FrSkyTelemetrySource::installed();
    }
    void byte_in(uint8_t byte, uint32_t timestamp_us);
    void decode_control(uint8_t total, uint32_t timestamp_us);
    void decode_downlink();
    void prepare_packet();

    SoftSerial _ss;
    uint8_t _buf[MAX_FRAME_BYTES] = {};
    uint8_t _ofs = 0;
    uint32_t _last_byte_us = 0;
    uint8_t _last_channel_count = 0;
    HK_FrSkyTelemetrySource *_telem = nullptr;
    HK_FrSkyTelemetrySource::Packet _pending{};
    bool _pending_valid = false;
};

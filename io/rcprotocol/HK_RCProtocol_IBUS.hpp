#pragma once
// HK_RCProtocol_IBUS: IBUS frames of 32 bytes at 115200 8N1 (0x20 0x40,
// fourteen 12-bit little-endian channels in µs, a 16-bit checksum), after a
// 2000 µs gap. Failsafe: a non-zero upper nibble in byte 3 or 9.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_IBUS : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t FRAME_BYTES = 32;
    static constexpr uint8_t NUM_CHANNELS = 14;

    explicit HK_RCProtocol_IBUS(HK_RCProtocol &frontend);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;

private:
    void byte_in(uint8_t byte, uint32_t timestamp_us);
    bool decode(uint16_t *values, bool &failsafe) const;

    SoftSerial _ss;
    uint8_t _buf[FRAME_BYTES] = {};
    uint8_t _ofs = 0;
    uint32_t _last_byte_us = 0;
};

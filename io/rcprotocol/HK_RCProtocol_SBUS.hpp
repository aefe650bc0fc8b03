#pragma once
// HK_RCProtocol_SBUS: SBUS frames of 25 bytes (0x0F, sixteen 11-bit
// channels, flags, end byte) at 100000 or 200000 baud 8E2, from the pulse
// pin (rebuilt by SoftSerial; an inverted line swaps the widths) or a port
// at the decoder's own baud. A frame starts only after a 2000 µs gap.
// Failsafe: flag bit 3, or any of channels 1-4 below 876 µs.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_SBUS : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t FRAME_BYTES = 25;
    static constexpr uint8_t NUM_CHANNELS = 16;

    HK_RCProtocol_SBUS(HK_RCProtocol &frontend, bool inverted, uint32_t baud);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;

    // Decodes one whole frame; false when its start byte is wrong.
    static bool sbus_decode(const uint8_t frame[FRAME_BYTES], uint16_t *values, bool &failsafe);

private:
    void byte_in(uint8_t byte, uint32_t timestamp_us);

    SoftSerial _ss;
    uint8_t _buf[FRAME_BYTES] = {};
    uint8_t _ofs = 0;
    uint32_t _last_byte_us = 0;
};

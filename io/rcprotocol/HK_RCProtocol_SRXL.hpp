#pragma once
// HK_RCProtocol_SRXL: SRXL frames at 115200 8N1 after an 8 ms gap:
// 0xA1 (27 bytes, 12 channels) and 0xA2 (35 bytes, 16 channels) carry
// 12-bit values; 0xA5 (18 bytes) carries seven tagged words whose values
// are kept between frames. CRC-16/XMODEM over all but the last two bytes.
// Version 5 failsafe: bit 1 of byte 1 clear.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_SRXL : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_FRAME_BYTES = 35;
    static constexpr uint8_t MAX_CHANNELS = 20;

    explicit HK_RCProtocol_SRXL(HK_RCProtocol &frontend);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;

private:
    void byte_in(uint8_t byte, uint32_t timestamp_us);
    void decode(uint32_t timestamp_us);
    void decode_v5(bool &failsafe);

    SoftSerial _ss;
    uint8_t _buf[MAX_FRAME_BYTES] = {};
    uint8_t _ofs = 0;
    uint8_t _frame_len = 0; // 0: idle
    uint32_t _last_byte_us = 0;
    uint16_t _values[MAX_CHANNELS] = {};
    uint8_t _max_channel = 0;
};

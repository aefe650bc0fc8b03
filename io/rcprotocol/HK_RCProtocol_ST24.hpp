#pragma once
// HK_RCProtocol_ST24: ST24 frames at 115200 8N1: 0x55 0x55, length,
// type, data, CRC-8 (poly 0x07) over length, type and data. Type 0 carries
// 12 channels, type 1 18, as pairs of 12-bit values in three bytes.
// A frame shorter than its type needs is dropped. Never failsafe.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_ST24 : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_LENGTH = 66;

    explicit HK_RCProtocol_ST24(HK_RCProtocol &frontend);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;

private:
    enum class State : uint8_t { UNSYNCED, GOT_STX1, GOT_STX2, GOT_LEN, GOT_TYPE, GOT_DATA };

    void byte_in(uint8_t byte);
    void decode();

    SoftSerial _ss;
    State _state = State::UNSYNCED;
    uint8_t _frame[2 + MAX_LENGTH + 1] = {}; // length, type, data..., crc
    uint8_t _len = 0;
    uint8_t _count = 0;
};

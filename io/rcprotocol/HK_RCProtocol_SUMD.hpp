#pragma once
// HK_RCProtocol_SUMD: SUMD frames at 115200 8N1: 0xA8, status (0x01 valid,
// 0x81 failsafe), channel count 2..32, big-endian channels in 1/8 µs, and a
// CRC-16/XMODEM sent high byte first. A frame must complete within 5 ms of
// its header.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_SUMD : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t MAX_CHANNELS = 32;

    explicit HK_RCProtocol_SUMD(HK_RCProtocol &frontend);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;

private:
    enum class State : uint8_t { UNSYNCED, GOT_HEADER, GOT_STATUS, GOT_LENGTH, GOT_DATA, GOT_CRC1 };

    void byte_in(uint8_t byte, uint32_t timestamp_us);
    void frame_done();

    SoftSerial _ss;
    State _state = State::UNSYNCED;
    uint32_t _header_us = 0;
    uint8_t _status = 0;
    uint8_t _length = 0;
    uint8_t _data[MAX_CHANNELS * 2] = {};
    uint8_t _count = 0;
    uint16_t _crc = 0;
    uint8_t _crc_high = 0;
    uint8_t _log[3 + MAX_CHANNELS * 2 + 2] = {};
};

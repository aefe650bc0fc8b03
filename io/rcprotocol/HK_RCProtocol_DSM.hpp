#pragma once
// HK_RCProtocol_DSM: DSM satellite frames of 16 bytes at 115200 8N1 (two
// header bytes, seven big-endian channel words), from the pulse pin or a
// port. The channel word width (10 or 11 bits) is learnt from six frames;
// a word of 0xE000E000 pattern in bytes 12-15 carries video transmitter
// settings. Never failsafe: a lost link stops the frames.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"
#include "io/rcprotocol/SoftSerial.hpp"

class HK_RCProtocol_DSM : public HK_RCProtocol_Backend {
public:
    static constexpr uint8_t FRAME_BYTES = 16;
    static constexpr uint8_t MAX_CHANNELS = 12;

    explicit HK_RCProtocol_DSM(HK_RCProtocol &frontend);
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;
    void process_byte(uint8_t byte, uint32_t baud) override;
    void start_bind() override { _bind_requested = true; }

    bool bind_requested() const { return _bind_requested; }
    uint8_t channel_width_bits() const { return _channel_shift; }

private:
    void byte_in(uint8_t byte, uint32_t timestamp_ms);
    bool decode(uint32_t frame_time_ms, uint16_t *num_values);
    void guess_width(const uint8_t *frame, uint8_t words);

    SoftSerial _ss;
    bool _synced = false;
    uint8_t _ofs = 0;
    uint8_t _frame[FRAME_BYTES] = {};
    uint32_t _last_byte_ms = 0;
    uint32_t _last_frame_ms = 0;
    uint8_t _channel_shift = 0; // 0 unknown, 10 or 11
    uint16_t _cs10 = 0;
    uint16_t _cs11 = 0;
    uint8_t _samples = 0;
    uint16_t _last_values[MAX_CHANNELS] = {};
    uint16_t _max_channel_seen = 0;
    bool _bind_requested = false;
};

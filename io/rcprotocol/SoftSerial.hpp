#pragma once
// SoftSerial: rebuilds serial bytes from the level durations captured on
// the RC input pin, for decoders of serial protocols fed with pulses.
// Each call gives one high and one low duration; the bits they span are
// counted at the baud rate and framed as 8N1 (10 bits, stop mask 0x200) or
// 8E2 (12 bits, stop mask 0xC00, even parity of bits 1-8 in bit 9).
// A line seen inverted (idle low at the pin) is read by pairing each
// call's high duration with the previous call's low one: the pin's low
// time is the line's high time.
//
// rcin thread only; integer arithmetic.

#include <cstdint>

class SoftSerial {
public:
    enum serial_config : uint8_t {
        SERIAL_CONFIG_8N1 = 0,
        SERIAL_CONFIG_8E2I = 1,
    };

    SoftSerial(uint32_t baud, serial_config config, bool inverted = false);

    // Returns true with the byte when one completes; false otherwise (an
    // invalid start, stop or parity bit resets the decoder).
    bool process_pulse(uint32_t width_high_us, uint32_t width_low_us, uint8_t &byte);
    // Time stamp of the last completed byte, µs of summed widths.
    uint32_t get_byte_timestamp_us() const { return _byte_timestamp_us; }
    uint32_t baud() const { return _baud; }

private:
    void reset();

    const uint32_t _baud;
    const uint8_t _bits_per_byte;
    const uint16_t _stop_mask;
    const bool _even_parity;
    const uint32_t _half_bit_us;
    const bool _inverted;
    uint32_t _saved_width_us = 0; // inverted: the pin's last high time
    uint32_t _state_byte = 0;
    uint8_t _state_bit = 0;
    uint32_t _timestamp_us = 0;
    uint32_t _byte_timestamp_us = 0;
};

/*
 * Counts how many bit times each level lasted and collects those bits, lowest first, until a whole
 * serial frame is there. _state_byte holds the bits and _state_bit their number; both carry over
 * between calls, so pulses must come in order and without gaps. A frame that passes the start,
 * stop and parity checks gives one byte, and the bits after it begin the next.
 */
#include "io/rcprotocol/SoftSerial.hpp"

SoftSerial::SoftSerial(uint32_t baud, serial_config config, bool inverted)
    : _baud(baud), _bits_per_byte(config == SERIAL_CONFIG_8N1 ? 10 : 12),
      _stop_mask(config == SERIAL_CONFIG_8N1 ? 0x200 : 0xC00),
      _even_parity(config == SERIAL_CONFIG_8E2I), _half_bit_us(500000U / baud), _inverted(inverted)
{
}

void SoftSerial::reset()
{
    _state_byte = 0;
    _state_bit = 0;
}

bool SoftSerial::process_pulse(uint32_t width_high_us, uint32_t width_low_us, uint8_t &byte)
{
    if (_inverted) {
        const uint32_t pin_high_us = width_high_us;
        width_high_us = _saved_width_us;
        _saved_width_us = width_low_us;
        width_low_us = pin_high_us;
    }
    // 64 bits: a gap of tens of ms times a baud of 10^5 overflows 32 bits.
    uint32_t bits_high = uint32_t((uint64_t(width_high_us) + _half_bit_us) * _baud / 1000000U);
    // Half a bit is added to round to the nearest count: at 115200, 9 µs gives (9 + 4) * 0.1152 =
    // 1.4976, so 1 bit.
    const uint32_t bits_low = uint32_t((uint64_t(width_low_us) + _half_bit_us) * _baud / 1000000U);
    if (bits_high == 0 || bits_low == 0) {
        reset();
        return false;
    }
    _byte_timestamp_us = _timestamp_us;
    _timestamp_us += width_high_us + width_low_us;

    // After a start bit this many ones already complete the byte, so a longer idle time adds
    // nothing.
    if (bits_high >= _bits_per_byte) {
        bits_high = _bits_per_byte - 1U;
    }
    if (_state_bit == 0) {
        bits_high = 0; // idle line before the start bit
    }
    // Bits beyond the byte are of no interest; keep the shift in range.
    const uint32_t room = _state_bit < 24 ? 24U - _state_bit : 0U;
    const uint32_t ones = bits_high < room ? bits_high : room;
    if (ones > 0) {
        _state_byte |= ((1U << ones) - 1U) << _state_bit;
    }
    // The low bits need no write: they are zeros already, so only the count moves on.
    const uint32_t total = uint32_t(_state_bit) + bits_high + bits_low;
    _state_bit = uint8_t(total > 255 ? 255 : total);

    if (_state_bit < _bits_per_byte) {
        return false;
    }
    const uint32_t frame = _state_byte & ((1U << _bits_per_byte) - 1U);
    if ((frame & 1U) != 0 || (frame & _stop_mask) != _stop_mask) {
        reset();
        return false;
    }
    const uint8_t data = uint8_t(frame >> 1);
    if (_even_parity) {
        const uint8_t parity = uint8_t(__builtin_parity(data));
        if (parity != ((frame >> 9) & 1U)) {
            reset();
            return false;
        }
    }
    byte = data;
    _state_byte >>= _bits_per_byte;
    _state_bit = uint8_t(_state_bit - _bits_per_byte);
    if (_state_bit > _bits_per_byte) {
        _state_byte = 0;
        _state_bit = uint8_t(bits_low > 255 ? 255 : bits_low);
    }
    // Ones left in front are idle line; dropping them puts the next start bit at bit 0.
    while (_state_bit > 0 && (_state_byte & 1U) != 0) {
        _state_byte >>= 1;
        _state_bit--;
    }
    return true;
}

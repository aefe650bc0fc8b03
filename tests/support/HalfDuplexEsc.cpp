#include "tests/support/HalfDuplexEsc.hpp"

#include <cmath>

namespace board_test {

void HalfDuplexEsc::burst(const sim::OutputBurst &b)
{
    if (b.output != _out) {
        return;
    }
    if (b.active_ticks.size() != 10) {
        _errors++;
        return;
    }
    // A bit is low when the line is low for more than half the slot.
    auto low = [&](size_t i) { return 2 * b.high_ticks(i) < b.period_ticks; };
    if (!low(0) || low(9)) {
        _errors++;
        return;
    }
    uint8_t byte = 0;
    for (uint8_t i = 0; i < 8; i++) {
        if (!low(i + 1)) {
            byte |= uint8_t(1U << i);
        }
    }
    _rx.push_back(byte);
    _last_bit_us = b.slot_us();
    if (_reply_after != 0 && _rx.size() == _reply_after) {
        send_reply(b.start_us + uint64_t(ceil(b.duration_us())) + _reply_delay_us);
    }
}

void HalfDuplexEsc::send_reply(uint64_t at_us)
{
    const double bit_us = 1e6 / _baud;
    double t = double(at_us);
    for (uint8_t byte : _reply) {
        // Start bit, 8 data bits, stop bit; only level changes are edges,
        // but driving the same level again is harmless.
        const uint16_t frame = uint16_t((uint16_t(byte) << 1) | 0x200);
        for (uint8_t i = 0; i < 10; i++) {
            _pads.drive_at(uint64_t(llround(t + i * bit_us)), _line, (frame >> i) & 1);
        }
        t += 10 * bit_us + bit_us; // one idle bit between bytes
    }
}

} // namespace board_test

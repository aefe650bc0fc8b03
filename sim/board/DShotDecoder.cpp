/*
 * Finds the first slot with a pulse, since even a 0 bit is briefly high, and reads 16 bits from
 * there.
 */
#include "sim/board/DShotDecoder.hpp"

namespace sim {

bool DShotDecoder::decode(const OutputBurst &b, DShotFrame &frame)
{
    size_t first = 0;
    while (first < b.active_ticks.size() && b.high_ticks(first) == 0) {
        first++;
    }
    if (first + 16 > b.active_ticks.size()) {
        return false;
    }
    uint16_t bits = 0;
    for (size_t i = 0; i < 16; i++) {
        const bool one = 2 * b.high_ticks(first + i) > b.period_ticks;
        bits = uint16_t((bits << 1) | (one ? 1 : 0));
    }
    const uint16_t v = bits >> 4;
    frame.value = v >> 1;
    frame.telemetry = (v & 1) != 0;
    // Value 1046 without telemetry gives v = 0x82C; C ^ 2 ^ 8 = 6, so the whole frame is 0x82C6.
    frame.checksum_ok = ((v ^ (v >> 4) ^ (v >> 8)) & 0xF) == (bits & 0xF);
    frame.bit_rate_hz = b.slot_us() > 0.0 ? 1e6 / b.slot_us() : 0.0;
    return true;
}

} // namespace sim

/*
 * Turns a pulse width into a DShot value, packs it with its checksum and lays the bits into a DMA
 * buffer shared by four channels; each step can take the previous one's result.
 */
#include "board_port/DshotFrame.hpp"

namespace ChibiOS {

uint16_t DshotFrame::value_for_width(uint16_t width_us, bool reversible)
{
    const uint16_t w = width_us < 1000 ? 1000 : (width_us > 2000 ? 2000 : width_us);
    uint16_t d = uint16_t(2U * (w - 1000U));
    // 2000 µs doubles to 2000, which plus 48 would be 2048 and overflow the 11 bits; 1999 gives
    // 2047.
    if (d > 1999) {
        d = 1999;
    }
    if (reversible) {
        if (d < 1000) {
            return uint16_t(1999 - d + ZERO_THROTTLE);
        }
        if (d == 1000) {
            return 0;
        }
        return uint16_t(d - 1000 + ZERO_THROTTLE);
    }
    return d == 0 ? 0 : uint16_t(d + ZERO_THROTTLE);
}

uint16_t DshotFrame::packet(uint16_t value, bool telemetry_request)
{
    const uint16_t v = uint16_t(((value & 0x7FF) << 1) | (telemetry_request ? 1U : 0U));
    // Value 1048 without a request: v is 0x830, the checksum 0xB and the packet 0x830B.
    const uint16_t csum = (v ^ (v >> 4) ^ (v >> 8)) & 0xF;
    return uint16_t((v << 4) | csum);
}

void DshotFrame::fill_slots(uint32_t *buffer, uint8_t pos, uint16_t packet, uint32_t one_ticks,
                            uint32_t zero_ticks)
{
    for (uint8_t i = 0; i < 16; i++) {
        const bool bit = (packet & (0x8000U >> i)) != 0;
        buffer[(i + 1U) * WORDS_PER_SLOT + pos] = bit ? one_ticks : zero_ticks;
    }
}

} // namespace ChibiOS

// ChibiOS::DshotFrame: the arithmetic of one DShot frame, apart from the
// driver that sends it: a pulse width to the 11-bit value (normal and
// reversible ESCs), the 16-bit packet with its checksum, and the packet's
// bits written into a burst-DMA buffer.
//
// A frame is 16 bits, most significant first: the value, a
// telemetry-request bit and a 4-bit checksum (v ^ v>>4 ^ v>>8) & 0xF over
// the 12-bit word v = value << 1 | request. Values 0-47 are commands;
// throttle starts at 48.
//
// Pure functions: any context, no locks, no floating point.
#pragma once

#include <cstdint>

namespace ChibiOS {

class DshotFrame {
public:
    static constexpr uint16_t ZERO_THROTTLE = 48;
    // Slots of a frame in the buffer: an idle slot, 16 bits, two idle.
    static constexpr uint8_t SLOTS = 19;
    // 32-bit words per slot (CCR1..CCR4).
    static constexpr uint8_t WORDS_PER_SLOT = 4;

    // The value for a pulse width (constrained to 1000..2000 µs). Normal:
    // 1000 µs is 0 (stop), above it 49..2047. Reversible: 1500 µs is 0,
    // above it forwards from 48, below it backwards from 1048.
    static uint16_t value_for_width(uint16_t width_us, bool reversible);
    // The packet of value (11 bits) with the request bit and checksum.
    static uint16_t packet(uint16_t value, bool telemetry_request);
    // Writes the packet's 16 bits into slots 1..16 of buffer at channel
    // position pos (0..3): one_ticks for a 1, zero_ticks for a 0. Other
    // words are left as they are.
    static void fill_slots(uint32_t *buffer, uint8_t pos, uint16_t packet, uint32_t one_ticks,
                           uint32_t zero_ticks);
};

} // namespace ChibiOS

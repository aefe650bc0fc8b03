// Decodes a DShot frame from an output pin's burst: 16 bits, most
// significant first, a 1 being a slot high for more than half its length.
// The frame holds an 11-bit value, the telemetry-request bit and a 4-bit
// checksum over the other 12 bits.
#pragma once

#include "sim/board/OutputBurst.hpp"

#include <cstdint>

namespace sim {

struct DShotFrame {
    uint16_t value = 0; // 0..47 commands, 48..2047 throttle
    bool telemetry = false;
    bool checksum_ok = false;
    double bit_rate_hz = 0.0; // slots per second
};

class DShotDecoder {
public:
    // False when the burst holds no frame (all slots low, or fewer than 16
    // slots after the first high one).
    static bool decode(const OutputBurst &b, DShotFrame &frame);
};

} // namespace sim

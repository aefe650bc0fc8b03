// Drives one pad of the simulated board from outside with a square wave:
// `edges` level changes, one every `interval_us`, starting after
// `interval_us`. Each change is a kernel event, so the firmware's edge
// interrupt runs in interrupt context at the change's virtual time and its
// time stamp is exact. A fast wave (2.5 µs at 200 kHz of edges) floods the
// pin's interrupt; the flood guard is what stops it.
//
// Kernel context only (a kernel thread or an event). The line stays driven
// at its last level when the wave ends; stop() ends it early.
#pragma once

#include "platform/stm32/Pal.hpp"

#include <cstdint>

namespace sim {

class PinEdgeGenerator {
public:
    explicit PinEdgeGenerator(stm32::ioline_t line, uint8_t idle_level = 0);
    ~PinEdgeGenerator();
    PinEdgeGenerator(const PinEdgeGenerator &) = delete;
    PinEdgeGenerator &operator=(const PinEdgeGenerator &) = delete;

    void start(uint32_t interval_us, uint32_t edges);
    void stop();
    // Changes made since construction, and when the last one happened.
    uint32_t edges_made() const { return _made; }
    uint64_t last_edge_us() const { return _last_us; }

private:
    void step();

    stm32::ioline_t _line;
    uint8_t _level;
    uint32_t _interval_us = 0;
    uint32_t _remaining = 0;
    uint32_t _made = 0;
    uint64_t _last_us = 0;
    uint64_t _event = 0;
    uint64_t _next_us = 0;
};

} // namespace sim

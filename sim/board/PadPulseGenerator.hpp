// Pulses on one pad of the simulated board from outside, as a receiver's
// PWM output or an RSSI pin gives them: a high pulse of width_us at the
// start of every period (20 ms, 50 Hz), low in between. Each edge is a
// kernel event, so the firmware's edge interrupt runs at the edge's exact
// virtual time.
//
// Kernel context only (a kernel thread or an event). stop() ends the train
// with the pad held low (a source that has stopped sending); a new start()
// replaces the width from the next period on.
#pragma once

#include "platform/stm32/Pal.hpp"

#include <cstdint>

namespace sim {

class PadPulseGenerator {
public:
    static constexpr uint32_t PERIOD_US = 20000;

    explicit PadPulseGenerator(stm32::ioline_t line);
    ~PadPulseGenerator();
    PadPulseGenerator(const PadPulseGenerator &) = delete;
    PadPulseGenerator &operator=(const PadPulseGenerator &) = delete;

    // Pulses of width_us (1..PERIOD_US - 1) every PERIOD_US from now on;
    // false (nothing changes) for another width.
    bool start(uint32_t width_us);
    void stop();
    uint32_t pulses_made() const { return _pulses; }

private:
    void rise();
    void fall();

    stm32::ioline_t _line;
    uint32_t _width_us = 0;
    uint32_t _pulses = 0;
    uint64_t _rise_us = 0;
    uint64_t _event = 0;
    bool _running = false;
};

} // namespace sim

// One burst-DMA transfer as it appears on one output pin: a train of
// equal slots (one timer period each), each with the number of counter
// ticks the channel was active. The waveform model (OutputTimerModel)
// hands every burst to the decoders attached to it: DShot, LED strings,
// the half-duplex ESC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct OutputBurst {
    uint8_t output;                     // 0-based output (0 = SERVO1)
    uint64_t start_us;                  // virtual time of the first slot
    uint32_t counter_hz;                // timer counter clock
    uint32_t period_ticks;              // ticks per slot (ARR + 1)
    bool active_low;                    // channel polarity
    std::vector<uint32_t> active_ticks; // per slot, capped at period_ticks

    double slot_us() const { return counter_hz ? period_ticks * 1e6 / counter_hz : 0.0; }
    double duration_us() const { return slot_us() * double(active_ticks.size()); }
    // Ticks the line is high in slot i.
    uint32_t high_ticks(size_t i) const
    {
        return active_low ? period_ticks - active_ticks[i] : active_ticks[i];
    }
};

class BurstObserver {
public:
    virtual void burst(const OutputBurst &b) = 0;

protected:
    ~BurstObserver() = default;
};

} // namespace sim

#pragma once
// HK_LoopPacer: a sample source without a sensor. It sleeps, with a
// priority boost, to the next multiple of the loop period, the way the
// inertial front end paces the loop: when the loop is late by less than an
// eighth of a period it keeps the phase, otherwise it restarts the period
// from now. The vehicle base uses it until an inertial sensor installs
// itself as the scheduler's sample source.
//
// Context: main thread only.

#include "core/mainloop/HK_SampleSource.hpp"

#include <cstdint>

class HK_LoopPacer : public HK_SampleSource
{
public:
    // period_us: the loop period (1000000 / SCHED_LOOP_RATE); 0 returns at once.
    void set_period_us(uint32_t period_us) { _period_us = period_us; }
    void wait_for_sample() override;

private:
    uint32_t _period_us = 0;
    uint64_t _next_sample_us = 0;
};

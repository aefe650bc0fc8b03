// HK_SysTick: measures stretches of code in ticks of the core's SysTick
// timer, the one clock the emulated machine offers that the emulator ties
// to the instruction count.
//
// The emulator runs with one instruction per nanosecond of virtual time and
// clocks SysTick from the 25 MHz core clock, so one tick is exactly
// INSTRUCTIONS_PER_TICK instructions. The harness checks that claim against
// a loop of known length before it trusts any figure (HK_BenchRunner).
//
// The 24-bit down-counter is restarted for each measurement, so one
// measurement may last at most MAX_TICKS ticks; a longer one is reported,
// not wrapped into a wrong figure.
//
// Calling context: the benchmark's single thread, interrupts not used.
#pragma once

#include <cstdint>

class HK_SysTick {
public:
    // Instructions per SysTick tick: 1 ns per instruction, 40 ns per tick.
    static constexpr uint32_t INSTRUCTIONS_PER_TICK = 40;
    // Longest measurement: the counter's full 24-bit range, in ticks.
    static constexpr uint32_t MAX_TICKS = 0xFFFFFFu;

    // Restarts the counter and waits for its next tick edge, so that every
    // measurement starts at the same phase of a tick. Call right before the
    // code to measure.
    void start();

    // Ticks since start(). Sets wrapped when the counter ran through its
    // whole range, in which case the figure is meaningless and the caller
    // must measure a shorter stretch.
    [[nodiscard]] uint32_t elapsed_ticks(bool &wrapped) const;

private:
    uint32_t _start_count; // counter value right after the synchronising edge
};

// HK_BenchRunner: runs the benchmark table on the emulated Cortex-M4F and
// prints, for each row, the instructions one call executes and an estimate
// of the cycles it takes on the chip.
//
// A figure is the SysTick time of many back-to-back calls (HK_SysTick),
// turned into instructions, less the cost of the measuring loop itself
// (measured once on an empty function), divided by the number of calls.
// The number of calls is chosen per row so that each row runs about
// TARGET_TICKS ticks, and at least MIN_CALLS calls, so the rounding of the
// tick count (one tick, 40 instructions, over the whole run) stays below
// half the printed tenth of an instruction.
//
// Nothing is printed before calibrate() has checked the clock against code
// of known length: if it is off, the emulator does not count instructions
// the way the figures assume, and a table would only mislead.
//
// Calling context: the benchmark image's main, once. Each benchmark's run
// function is called many times in a row with the same argument; it must
// leave whatever state it changes fit for the next call.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of the benchmark table, or a family of rows when arg_count > 1:
// row i calls run(i) and is labelled "<name> <arg_names[i]>" (or "<name> #i"
// when arg_names is null).
struct HK_Benchmark {
    const char *name;
    void (*run)(uint32_t arg);
    uint32_t arg_count = 1;
    const char *const *arg_names = nullptr;
};

class HK_BenchRunner {
public:
    // Estimated cycles per instruction, in thousandths (see the header text
    // the report prints for why this value).
    static constexpr uint32_t CYCLES_PER_INSTRUCTION_MILLI = 2000;
    // Ticks each row aims to run for; 100 000 ticks are 4 million
    // instructions, a tenth of a second of emulation.
    static constexpr uint32_t TARGET_TICKS = 100000;
    // Fewest calls per row (fewer only when they would outrun the counter):
    // 40 instructions of rounding over 1000 calls are 0.04 per call.
    static constexpr uint32_t MIN_CALLS = 1000;
    // Most calls per row, for functions that cost only a few instructions.
    static constexpr uint32_t MAX_CALLS = 100000;

    // Checks the tick-to-instruction factor on a loop of known length and
    // the whole per-call pipeline on a function of known length, and prints
    // what it found. Returns false, with a message saying what was off and
    // that no figures follow, when either check fails.
    [[nodiscard]] bool calibrate();

    // Runs and prints every row of the table. Precondition: calibrate()
    // returned true. A row that cannot be measured says so in the table;
    // figures themselves never count as failures.
    void run(const HK_Benchmark *table, size_t count);

private:
    // Instructions per call of run(arg), in thousandths, measured over
    // calls back-to-back calls, less the measuring loop. Sets wrapped when
    // the calls outlasted one measurement (HK_SysTick::MAX_TICKS).
    [[nodiscard]] uint64_t instructions_milli(void (*run)(uint32_t), uint32_t arg, uint32_t calls,
                                              bool &wrapped) const;
    bool check_loop();
    bool check_known_function();
    void print_header() const;
    void print_row(const char *name, const char *suffix, void (*run)(uint32_t), uint32_t arg) const;

    uint64_t _overhead_milli = 0; // measuring loop, per call, thousandths
};

#include "bench/m4/HK_BenchRunner.hpp"

#include "bench/m4/HK_BenchLine.hpp"
#include "bench/m4/HK_Semihost.hpp"
#include "bench/m4/HK_SysTick.hpp"

extern "C" {
// Code of known length, written in assembly so that no compiler setting can
// change it:
//   hk_bench_count_loop(n): n iterations of exactly LOOP_BODY instructions
//                           (five nops, subs, bne); n must be at least 1
//   hk_bench_empty(arg):    returns at once (1 instruction)
//   hk_bench_known(arg):    KNOWN_INSTRUCTIONS nops, then returns
void hk_bench_count_loop(uint32_t n);
void hk_bench_empty(uint32_t arg);
void hk_bench_known(uint32_t arg);
}

asm(R"(
    .text
    .syntax unified
    .thumb
    .balign 4
    .global hk_bench_count_loop
    .type hk_bench_count_loop, %function
    .thumb_func
hk_bench_count_loop:
1:  nop
    nop
    nop
    nop
    nop
    subs r0, r0, #1
    bne 1b
    bx lr
    .size hk_bench_count_loop, . - hk_bench_count_loop

    .global hk_bench_empty
    .type hk_bench_empty, %function
    .thumb_func
hk_bench_empty:
    bx lr
    .size hk_bench_empty, . - hk_bench_empty

    .global hk_bench_known
    .type hk_bench_known, %function
    .thumb_func
hk_bench_known:
    .rept 20
    nop
    .endr
    bx lr
    .size hk_bench_known, . - hk_bench_known
)");

namespace {

constexpr uint32_t LOOP_BODY = 7;           // instructions per iteration
constexpr uint32_t KNOWN_INSTRUCTIONS = 20; // the .rept count of hk_bench_known
constexpr uint32_t SHORT_LOOP = 10000;      // iterations: 70 000 instructions
constexpr uint32_t LONG_LOOP = 100000;      // iterations: 700 000 instructions
// Instructions a measurement adds around the measured code (the end of
// HK_SysTick::start, the call, the start of elapsed_ticks): below two ticks.
constexpr uint32_t MAX_FRAME_TICKS = 2;
// Calls used to measure the empty function and the known one.
constexpr uint32_t CHECK_CALLS = 100000;
// How far the known function's figure may stray, in thousandths of an
// instruction: the tick rounding over CHECK_CALLS calls is below one.
constexpr uint64_t KNOWN_TOLERANCE_MILLI = 5;

constexpr uint32_t NAME_WIDTH = 44;
constexpr uint32_t INSTR_WIDTH = 14;
constexpr uint32_t CYCLES_WIDTH = 14;

void print(const HK_BenchLine &line)
{
    HK_Semihost::write(line.c_str());
    HK_Semihost::write("\n");
}

__attribute__((noinline)) uint32_t measure_loop(uint32_t n, bool &wrapped)
{
    HK_SysTick clock;
    clock.start();
    hk_bench_count_loop(n);
    return clock.elapsed_ticks(wrapped);
}

__attribute__((noinline)) uint32_t measure_calls(void (*run)(uint32_t), uint32_t arg,
                                                 uint32_t calls, bool &wrapped)
{
    HK_SysTick clock;
    clock.start();
    for (uint32_t i = 0; i < calls; ++i) {
        run(arg);
    }
    return clock.elapsed_ticks(wrapped);
}

// Calls for a row whose one call took first_ticks: about TARGET_TICKS in
// all, within MIN_CALLS..MAX_CALLS, and never more than half the counter's
// range, so the measurement cannot wrap.
uint32_t calls_for(uint32_t first_ticks)
{
    const uint32_t per_call = first_ticks + 1; // rounded up, never 0
    uint32_t calls = HK_BenchRunner::TARGET_TICKS / per_call;
    calls = calls < HK_BenchRunner::MIN_CALLS ? HK_BenchRunner::MIN_CALLS : calls;
    calls = calls > HK_BenchRunner::MAX_CALLS ? HK_BenchRunner::MAX_CALLS : calls;
    const uint32_t fits = HK_SysTick::MAX_TICKS / 2 / per_call;
    calls = calls > fits ? fits : calls;
    return calls < 1 ? 1 : calls;
}

uint64_t ticks_to_milli(uint64_t ticks)
{
    return ticks * HK_SysTick::INSTRUCTIONS_PER_TICK * 1000u;
}

// Prints why the calibration failed; the figures follow only when
// has_figures is set.
void report_calibration_failure(const char *what, bool has_figures = false, uint64_t expected = 0,
                                uint64_t measured = 0)
{
    HK_BenchLine line;
    line.text("bench-m4: calibration failed: ").text(what);
    if (has_figures) {
        line.text(": expected ").right(expected, 0).text(", measured ").right(measured, 0);
    }
    print(line);
    HK_Semihost::write("bench-m4: SysTick does not measure code of known length as 40 "
                       "instructions per tick (is the emulator run as mps2-an386 with "
                       "-icount shift=0?); refusing to report figures\n");
}

} // namespace

bool HK_BenchRunner::check_loop()
{
    bool wrapped_short = false;
    bool wrapped_long = false;
    const uint32_t ticks_short = measure_loop(SHORT_LOOP, wrapped_short);
    const uint32_t ticks_long = measure_loop(LONG_LOOP, wrapped_long);
    const uint32_t expect_short = SHORT_LOOP * LOOP_BODY / HK_SysTick::INSTRUCTIONS_PER_TICK;
    const uint32_t expect_long = LONG_LOOP * LOOP_BODY / HK_SysTick::INSTRUCTIONS_PER_TICK;
    if (wrapped_short || wrapped_long) {
        report_calibration_failure("SysTick ran through its range on the loop");
        return false;
    }
    if (ticks_short < expect_short || ticks_short > expect_short + MAX_FRAME_TICKS) {
        report_calibration_failure("ticks of the 10 000-iteration loop", true, expect_short,
                                   ticks_short);
        return false;
    }
    // The difference cancels the measuring frame: only the tick rounding of
    // the two readings remains.
    const uint32_t diff = ticks_long - ticks_short;
    const uint32_t expect_diff = expect_long - expect_short;
    if (ticks_long < ticks_short || diff + 1 < expect_diff || diff > expect_diff + 1) {
        report_calibration_failure("ticks of 90 000 more iterations", true, expect_diff, diff);
        return false;
    }
    HK_BenchLine line;
    line.text("calibration: ").right(LOOP_BODY, 0).text("-instruction loop x ");
    line.right(LONG_LOOP, 0).text(" read ").right(ticks_long, 0).text(" ticks x ");
    line.right(HK_SysTick::INSTRUCTIONS_PER_TICK, 0).text(" = ");
    line.right(uint64_t{ticks_long} * HK_SysTick::INSTRUCTIONS_PER_TICK, 0);
    line.text(" instructions (expected ").right(uint64_t{LONG_LOOP} * LOOP_BODY, 0).text(")");
    print(line);
    return true;
}

bool HK_BenchRunner::check_known_function()
{
    bool wrapped = false;
    const uint32_t empty_ticks = measure_calls(hk_bench_empty, 0, CHECK_CALLS, wrapped);
    if (wrapped) {
        report_calibration_failure("SysTick ran through its range on the empty function");
        return false;
    }
    _overhead_milli = (ticks_to_milli(empty_ticks) + CHECK_CALLS / 2) / CHECK_CALLS;

    const uint64_t known = instructions_milli(hk_bench_known, 0, CHECK_CALLS, wrapped);
    const uint64_t expect = uint64_t{KNOWN_INSTRUCTIONS} * 1000u;
    const uint64_t error = known > expect ? known - expect : expect - known;
    if (wrapped || error > KNOWN_TOLERANCE_MILLI) {
        report_calibration_failure("thousandths of an instruction per call of a 20-instruction "
                                   "function",
                                   true, expect, known);
        return false;
    }
    HK_BenchLine line;
    line.text("calibration: a ").right(KNOWN_INSTRUCTIONS, 0);
    line.text("-instruction function measures ").right_tenths(known, 0);
    line.text(" instructions per call, beyond a measuring loop of ");
    line.right_tenths(_overhead_milli, 0).text(" per call");
    print(line);
    return true;
}

bool HK_BenchRunner::calibrate()
{
    return check_loop() && check_known_function();
}

uint64_t HK_BenchRunner::instructions_milli(void (*run)(uint32_t), uint32_t arg, uint32_t calls,
                                            bool &wrapped) const
{
    const uint32_t ticks = measure_calls(run, arg, calls, wrapped);
    const uint64_t total = ticks_to_milli(ticks);
    const uint64_t loop = _overhead_milli * calls;
    return total > loop ? (total - loop + calls / 2) / calls : 0;
}

void HK_BenchRunner::print_header() const
{
    HK_BenchLine line;
    line.text("Estimated cycles = instructions x ").right_tenths(CYCLES_PER_INSTRUCTION_MILLI, 0);
    line.text(". The emulator counts instructions, not cycles.");
    print(line);
    HK_Semihost::write(
        "Why this factor: on the Cortex-M4F integer arithmetic and VADD/VMUL take one\n"
        "cycle, but loads and stores take two (VLDR/VSTR too), VFMA/VMLA three, taken\n"
        "branches two to four, push and pop one per register, VDIV/VSQRT fourteen,\n"
        "and at 168 MHz the flash wait states are only partly hidden by the flash\n"
        "accelerator. Our float code is mostly loads, stores and fused multiply-adds,\n"
        "which run near 2 cycles per instruction (a quaternion product, counted by\n"
        "hand: 30 instructions, 60 to 70 cycles); integer code runs lower. So the\n"
        "factor is the float end of the mix: it seldom undershoots, and it overstates\n"
        "integer-only rows. Budget: 420 000 cycles per 400 Hz main-loop period.\n\n");
    line.clear();
    line.left("benchmark", NAME_WIDTH);
    line.left("", INSTR_WIDTH - 10).text("instr/call");
    line.left("", CYCLES_WIDTH - 11).text("est. cycles");
    print(line);
}

void HK_BenchRunner::print_row(const char *name, const char *suffix, void (*run)(uint32_t),
                               uint32_t arg) const
{
    // The label goes out before the row runs, so a fault names its row.
    HK_BenchLine line;
    line.text(name).text(suffix);
    line.left("", NAME_WIDTH > line.length() ? NAME_WIDTH - line.length() : 1);
    HK_Semihost::write(line.c_str());
    line.clear();

    // One call first leaves any lazily set-up state in place; a row's first
    // call may build its bench (minutes of a filter's virtual time), so a
    // second call, on the path every later call takes, tells how many calls
    // to make.
    run(arg);
    bool wrapped = false;
    const uint32_t first_ticks = measure_calls(run, arg, 1, wrapped);
    if (wrapped) {
        print(line.text("one call outlasts a measurement (671 million instructions)"));
        return;
    }
    const uint32_t calls = calls_for(first_ticks);
    const uint64_t milli = instructions_milli(run, arg, calls, wrapped);
    if (wrapped) {
        print(line.text("calls outlast a measurement"));
        return;
    }
    const uint64_t cycles = (milli * CYCLES_PER_INSTRUCTION_MILLI + 500000u) / 1000000u;
    line.right_tenths(milli, INSTR_WIDTH).right(cycles, CYCLES_WIDTH);
    print(line);
}

void HK_BenchRunner::run(const HK_Benchmark *table, size_t count)
{
    print_header();
    for (size_t i = 0; i < count; ++i) {
        const HK_Benchmark &b = table[i];
        if (b.arg_count <= 1) {
            print_row(b.name, "", b.run, 0);
            continue;
        }
        for (uint32_t arg = 0; arg < b.arg_count; ++arg) {
            HK_BenchLine suffix;
            if (b.arg_names != nullptr) {
                suffix.text(" ").text(b.arg_names[arg]);
            } else {
                suffix.text(" #").right(arg, 0);
            }
            print_row(b.name, suffix.c_str(), b.run, arg);
        }
    }
}

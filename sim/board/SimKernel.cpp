#include "sim/board/SimKernel.hpp"

#include "platform/kernel/HK_Kernel.hpp"

namespace sim {

namespace {

// The firmware's main thread until the board port's start-up exists.
void idle_main()
{
    chRegSetThreadName("main");
    for (;;) {
        chThdSleepMilliseconds(1000);
    }
}

} // namespace

HK_HostKernel::Options kernel_options(const SimOptions &opts)
{
    HK_HostKernel::Options k;
    // Whole microseconds of the requested seconds; 0 runs without limit.
    k.duration_us = opts.has_duration ? uint64_t(double(opts.duration_s) * 1e6 + 0.5) : 0;
    k.speedup = opts.speedup;
    k.stop_when_main_returns = true;
    return k;
}

HK_HostKernel::RunResult run_board(const SimOptions &opts)
{
    return HK_HostKernel::run(kernel_options(opts), idle_main);
}

} // namespace sim

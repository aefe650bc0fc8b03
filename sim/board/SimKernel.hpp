// Runs the simulated board's CPU: the kernel stand-in with the firmware's
// main thread, for as long as the command line asks.
//
// kernel_options() turns the simulator's options into the kernel's (virtual
// duration, speedup); run_board() runs until that duration of virtual time
// has passed or HK_HostKernel::request_stop() is called (halvark-sim does
// so on SIGINT/SIGTERM). The main thread does nothing yet but sleep; the
// board port's start-up takes its place later. Set HK_KERNEL_TRACE to get a
// trace of thread switches and events (see platform/kernel/DESIGN.md).
#pragma once

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/SimOptions.hpp"

namespace sim {

HK_HostKernel::Options kernel_options(const SimOptions &opts);

// Blocks until the run is over and returns how it ended.
HK_HostKernel::RunResult run_board(const SimOptions &opts);

} // namespace sim

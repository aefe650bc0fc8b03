// The simulated board's CPU: how halvark-sim's options become the kernel
// stand-in's run options (platform/kernel/DESIGN.md).
//
// kernel_options() gives the virtual duration (whole µs; 0 = until
// HK_HostKernel::request_stop(), which halvark-sim calls on SIGINT/SIGTERM)
// and the speedup (0 = as fast as the host allows), and keeps the run
// going when the main thread's function returns (the firmware's main never
// returns on the chip either). halvark-sim adds the orderly end
// (Options::on_stop: the board powers down, the log is written out) and
// runs the firmware's start-up as the main thread; every kernel thread is
// a fiber on halvark-sim's own host thread. Set HK_KERNEL_TRACE to get a
// trace of thread switches and events.
#pragma once

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/SimOptions.hpp"

namespace sim {

HK_HostKernel::Options kernel_options(const SimOptions &opts);

} // namespace sim

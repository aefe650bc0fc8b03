// Stopping the processor for good: after a fault, or after a reset request
// while the reset takes effect. On the chip the processor spins until the
// watchdog or the requested reset restarts it. On the host the simulated
// CPU keeps spinning (at the highest priority, so no thread runs, while the
// simulated peripherals' interrupts still do) when a reset is on its way
// (a reset request, or a started watchdog that will expire), and otherwise
// halts the kernel with the reason.
#pragma once

namespace stm32 {

// reason: a short text for the host's halt report. Never returns.
[[noreturn]] void cpu_stop(const char *reason);

} // namespace stm32

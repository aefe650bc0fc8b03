// The chip's kernel (platform/kernel/armv7m) in the benchmark image, for
// the rows that measure kernel calls. This machine has no STM32 timers:
// the kernel's clock stands still (its hooks are stubs here), which the
// rows measured do not need. Started by the first row that needs it.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

// Top of the process stack main runs on.
uint32_t *hk_bench_process_stack_top();

// Starts the kernel on the calling thread (main) once, with a partner
// thread one priority above that waits on the returned semaphore forever:
// each signal hands the CPU to it and it hands it straight back.
semaphore_t *hk_bench_kernel_partner();

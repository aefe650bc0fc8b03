// Fault injection on the simulated board: raise a processor fault or a
// stack overflow on a kernel thread picked by its name, as the chip would
// report it. The board's fault handlers then record it and stop the CPU;
// with the watchdog on, the chip resets about 2 s later.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

namespace sim {

// The first thread of the registry named name, or null. Kernel context.
thread_t *find_thread(const char *name);

// Raises kind on the thread named name (fault_address: BFAR or MMFAR).
// False when no such thread exists. Kernel context.
bool inject_fault_on_thread(const char *name, HK_FaultKind kind, uint32_t fault_address = 0);

} // namespace sim

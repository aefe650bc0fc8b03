// The board's fault handlers: hard, usage and memory-management faults,
// NMI, a call of a pure virtual function and a thread's stack overflow.
// A fault records what happened in the persistent data (first fault only)
// and saves it to the backup registers, when the watchdog option is on,
// then stops the processor; the watchdog resets the board about 2 s later
// and the next run reports the record.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

// Which handler recorded a fault (the persistent fault line).
constexpr uint16_t FAULT_LINE_HARD = 123;
constexpr uint16_t FAULT_LINE_USAGE = 191;
constexpr uint16_t FAULT_LINE_MEMORY = 227;

// Records a fault: when none is recorded yet, its line, type, address, the
// running thread's priority and name (first 4 characters, when none is
// kept yet), ICSR and LR; then saves the whole record to the backup
// registers. Only when the board parameters exist and the watchdog option
// (BRD_OPTIONS bit 0) is set.
void save_fault_watchdog(uint16_t line, uint8_t fault_type, uint32_t fault_addr, uint32_t icsr,
                         uint32_t lr);

// Hands the board's handlers to the kernel. Start-up, before threads run.
void install_fault_handlers();

// The kernel's entry for a fault on the running thread; never returns.
[[noreturn]] void board_fault(const HK_FaultContext &ctx);
// A thread's stack guard was hit: reports it as an internal error, which
// stops the system unless the vehicle is armed.
void board_stack_overflow(thread_t *tp);

#pragma once
// The board's time base and its last-resort stop, as free functions of
// namespace HK_HAL. They are declared here, above every driver, so that all
// code reads time the same way; the board port defines them (the kernel's
// 1 µs time stamp on this board). Host tests that use hal alone link a fake
// clock of their own.
//
// Times since boot are compared by wrap-safe subtraction:
// (uint32_t)(now - then) >= interval.

#include <cstdint>

namespace HK_HAL {

// Microseconds since boot, 32 bits (wraps after about 71 minutes).
uint32_t micros();
// Milliseconds since boot, 32 bits.
uint32_t millis();
// Microseconds since boot, 64 bits; never wraps in practice.
uint64_t micros64();
// Milliseconds since boot, 64 bits.
uint64_t millis64();
// Low 16 bits of millis().
uint16_t millis16();

// Prints the message on the console over and over and never returns. For
// faults the system cannot carry on from.
[[noreturn]] void panic(const char *errormsg, ...) __attribute__((format(printf, 1, 2)));

} // namespace HK_HAL

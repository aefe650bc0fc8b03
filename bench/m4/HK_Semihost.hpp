// HK_Semihost: the benchmark image's only link to the outside world.
//
// The image runs bare-metal in an emulator with semihosting enabled: a
// "bkpt 0xAB" instruction with an operation number in r0 and its argument
// in r1 is caught by the emulator, which carries out the operation on the
// host. Two operations are used: writing a text to the emulator's output,
// and ending the emulation with a success or failure status (the emulator
// process then exits 0 or 1, which is what the make target checks).
//
// Calling context: the benchmark's single thread of execution, or a fault
// handler. Each call traps into the emulator; it costs no guest time beyond
// the few instructions that set up the trap, so it must stay outside any
// measured stretch of code.
#pragma once

namespace HK_Semihost {

// Writes the NUL-terminated text to the emulator's output, unchanged.
// Precondition: text is not null.
void write(const char *text);

// Ends the emulation. success true makes the emulator exit with status 0,
// false with status 1. Never returns.
[[noreturn]] void exit(bool success);

} // namespace HK_Semihost

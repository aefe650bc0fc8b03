// Semihosting calls: operation number in r0, argument in r1, then the
// breakpoint the emulator reserves for semihosting.
#include "bench/m4/HK_Semihost.hpp"

#include <cstdint>

namespace {

// Operation numbers of the semihosting interface.
constexpr uint32_t SYS_WRITE0 = 0x04; // write a NUL-terminated string
constexpr uint32_t SYS_EXIT = 0x18;   // stop, with a reason code

// Reason codes of SYS_EXIT: the emulator exits 0 for the first, 1 for any
// other.
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t ADP_STOPPED_RUN_TIME_ERROR = 0x20023;

uint32_t call(uint32_t op, uint32_t arg)
{
    register uint32_t r0 asm("r0") = op;
    register uint32_t r1 asm("r1") = arg;
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

} // namespace

namespace HK_Semihost {

void write(const char *text)
{
    call(SYS_WRITE0, reinterpret_cast<uintptr_t>(text));
}

void exit(bool success)
{
    call(SYS_EXIT, success ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR);
    for (;;) {
        // The emulator does not come back from SYS_EXIT.
    }
}

} // namespace HK_Semihost

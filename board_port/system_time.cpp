// The board's time base: every reading comes from the kernel's 1 µs clock
// (the 16-bit hardware counter, extended by the kernel). Kept in a file of
// its own so a test program with a clock of its own does not pull it in.
#include "hal/HK_HAL_System.hpp"
#include "platform/kernel/HK_Kernel.hpp"

namespace {

// The 32-bit µs count, extended from the 16-bit counter on every read.
uint32_t g_micros32;
systime_t g_last_counter;

} // namespace

uint64_t HK_HAL::micros64()
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const uint64_t t = chVTGetTimeStampI();
    chSysRestoreStatusX(sts);
    return t;
}

uint32_t HK_HAL::micros()
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const systime_t now = chVTGetSystemTimeX();
    g_micros32 += uint16_t(now - g_last_counter);
    g_last_counter = now;
    const uint32_t t = g_micros32;
    chSysRestoreStatusX(sts);
    return t;
}

uint64_t HK_HAL::millis64()
{
    return micros64() / 1000u;
}

uint32_t HK_HAL::millis()
{
    return uint32_t(micros64() / 1000u);
}

uint16_t HK_HAL::millis16()
{
    return uint16_t(millis());
}

void hk_time_restart()
{
    g_micros32 = 0;
    g_last_counter = 0;
}

// The board's time functions for the board-port tests, read from the
// kernel stand-in's virtual clock (outside a run they read 0).
#include "hal/HK_HAL_System.hpp"
#include "platform/kernel/HK_Kernel.hpp"

uint64_t HK_HAL::micros64()
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const uint64_t t = chVTGetTimeStampI();
    chSysRestoreStatusX(sts);
    return t;
}

uint32_t HK_HAL::micros()
{
    return uint32_t(micros64());
}

uint64_t HK_HAL::millis64()
{
    return micros64() / 1000U;
}

uint32_t HK_HAL::millis()
{
    return uint32_t(millis64());
}

uint16_t HK_HAL::millis16()
{
    return uint16_t(millis());
}

// The chip stops by spinning; the watchdog or a requested reset ends it.
#include "platform/stm32/BoardStop.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

void cpu_stop(const char *reason)
{
    (void)reason;
    __asm volatile("cpsid i" ::: "memory");
    for (;;) {
        __asm volatile("nop");
    }
}

} // namespace stm32

#endif

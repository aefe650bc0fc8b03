/*
 * Wraps one kernel mutex: a zero timeout queues in chMtxLock, while a finite one alternates
 * try-locks with sleeps so that the wait can end.
 */
#include "board_port/Semaphore.hpp"

#include "hal/HK_HAL_System.hpp"

namespace ChibiOS {

Semaphore::Semaphore()
{
    chMtxObjectInit(&_mtx);
}

bool Semaphore::take(uint32_t timeout_ms)
{
    if (timeout_ms == 0) {
        chMtxLock(&_mtx);
        return true;
    }
    if (chMtxTryLock(&_mtx)) {
        return true;
    }
    const uint64_t start_us = HK_HAL::micros64();
    const uint64_t limit_us = uint64_t(timeout_ms) * 1000u;
    // A 1 ms timeout gives 1000 µs, so at most five sleeps; the last one may overrun the limit.
    while (HK_HAL::micros64() - start_us < limit_us) {
        chThdSleep(POLL_US);
        if (chMtxTryLock(&_mtx)) {
            return true;
        }
    }
    return false;
}

bool Semaphore::take_nonblocking()
{
    return chMtxTryLock(&_mtx);
}

bool Semaphore::give()
{
    chMtxUnlock(&_mtx);
    return true;
}

bool Semaphore::check_owner()
{
    return _mtx.owner == chThdGetSelfX();
}

} // namespace ChibiOS

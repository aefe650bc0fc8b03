/*
 * Takes the bus mutex outright or by polling with one-millisecond sleeps, because a ChibiOS mutex
 * has no timed wait.
 */
#include "board_port/BusSemaphore.hpp"

namespace ChibiOS {

bool BusSemaphore::take(uint32_t timeout_ms)
{
    if (timeout_ms == 0) {
        chMtxLock(&_mtx);
        return true;
    }
    for (uint32_t waited = 0;; waited++) {
        if (chMtxTryLock(&_mtx)) {
            return true;
        }
        // Checked after the attempt, so a timeout of 1 gives two tries, one before and one after
        // the sleep.
        if (waited >= timeout_ms) {
            return false;
        }
        chThdSleepMilliseconds(1);
    }
}

bool BusSemaphore::give()
{
    chMtxUnlock(&_mtx);
    return true;
}

} // namespace ChibiOS

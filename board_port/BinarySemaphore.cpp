/*
 * Keeps a counting semaphore binary: both signal calls test the count and raise it inside one
 * system lock, and the waits take it down again.
 */
#include "board_port/BinarySemaphore.hpp"

#include "hal/HK_HAL_System.hpp"

namespace ChibiOS {

BinarySemaphore::BinarySemaphore(bool given)
{
    chSemObjectInit(&_sem, given ? 1 : 0);
}

bool BinarySemaphore::wait(uint32_t timeout_us)
{
    if (timeout_us == 0) {
        return chSemWaitTimeout(&_sem, TIME_IMMEDIATE) == MSG_OK;
    }
    const uint64_t end_us = HK_HAL::micros64() + timeout_us;
    for (;;) {
        const uint64_t now_us = HK_HAL::micros64();
        if (now_us >= end_us) {
            return false;
        }
        uint64_t piece_us = end_us - now_us;
        // A 150000 µs timeout waits up to 60000, 60000 and then the remainder, recomputed from the
        // clock each round.
        if (piece_us > MAX_WAIT_PIECE_US) {
            piece_us = MAX_WAIT_PIECE_US;
        }
        if (chSemWaitTimeout(&_sem, sysinterval_t(piece_us)) == MSG_OK) {
            return true;
        }
    }
}

bool BinarySemaphore::wait_blocking()
{
    return chSemWait(&_sem) == MSG_OK;
}

void BinarySemaphore::signal()
{
    chSysLock();
    // A negative count means threads are waiting, so this signal wakes one.
    if (chSemGetCounterI(&_sem) <= 0) {
        chSemSignalI(&_sem);
    }
    // chSemSignalI() does not switch threads itself; a woken thread of higher priority runs from
    // here.
    chSchRescheduleS();
    chSysUnlock();
}

void BinarySemaphore::signal_ISR()
{
    chSysLockFromISR();
    if (chSemGetCounterI(&_sem) <= 0) {
        chSemSignalI(&_sem);
    }
    chSysUnlockFromISR();
}

} // namespace ChibiOS

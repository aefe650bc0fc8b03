// ChibiOS::Semaphore: the system's recursive lock on one kernel mutex
// (priority inheritance, forced release by the stall monitor).
//
// A timed take polls: one attempt, then a 200 µs sleep between attempts
// until the timeout has passed, so a waiter never queues on the mutex and
// the monitor only ever has to free mutexes the main thread waits for
// without limit. When the monitor has taken the mutex from its owner, the
// owner's later give() is ignored by the kernel (and counted), so the lock
// is never corrupted.
#pragma once

#include "hal/Semaphore.hpp"
#include "platform/kernel/HK_Kernel.hpp"

namespace ChibiOS {

class Semaphore : public HK_HAL::Semaphore {
public:
    Semaphore();

    // 0: waits without limit; true. Otherwise true when taken within
    // timeout_ms. Thread context.
    bool take(uint32_t timeout_ms) override;
    // One attempt; true when taken (or nested).
    bool take_nonblocking() override;
    // Undoes one take; true.
    bool give() override;
    // True when the calling thread holds the lock.
    bool check_owner();

    // The kernel mutex, for the stall monitor's forced release.
    mutex_t *mutex() { return &_mtx; }

private:
    static constexpr uint32_t POLL_US = 200;
    mutex_t _mtx;
};

} // namespace ChibiOS

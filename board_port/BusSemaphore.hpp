// ChibiOS::BusSemaphore: the recursive lock of one bus, on a kernel mutex.
// Every transfer and every periodic callback of the bus holds it; the
// holder may take it again (a callback calling transfer) and gives it as
// many times.
//
// This is a minimal lock for the buses until the board's general semaphore
// class takes its place; it keeps to HK_HAL::Semaphore so the swap does not
// touch the bus code. Thread context only.
#pragma once

#include "hal/Semaphore.hpp"
#include "platform/kernel/HK_Kernel.hpp"

namespace ChibiOS {

class BusSemaphore : public HK_HAL::Semaphore {
public:
    BusSemaphore() { chMtxObjectInit(&_mtx); }

    // timeout_ms 0 waits forever; otherwise retries every millisecond.
    bool take(uint32_t timeout_ms) override;
    bool take_nonblocking() override { return chMtxTryLock(&_mtx); }
    bool give() override;
    // True when the calling thread holds the lock.
    bool check_owner() const { return _mtx.owner == chThdGetSelfX(); }

private:
    mutex_t _mtx;
};

} // namespace ChibiOS

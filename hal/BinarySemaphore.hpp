#pragma once
// HK_HAL::BinarySemaphore: a signal from one thread (or an interrupt
// handler) to another: one side waits, the other signals. The count is kept
// at 0 or 1, so signals that arrive before the wait collapse into one. The
// board implements it on a kernel counting semaphore.

#include <cstdint>

namespace HK_HAL {

class BinarySemaphore {
public:
    virtual ~BinarySemaphore() = default;
    // Waits at most timeout_us for a signal; true when signalled.
    virtual bool wait(uint32_t timeout_us) = 0;
    // Waits until signalled.
    virtual bool wait_blocking() = 0;
    // wait(0): takes a pending signal without waiting.
    virtual bool wait_nonblocking() { return wait(0); }
    // Signals from a thread.
    virtual void signal() = 0;
    // Signals from an interrupt handler.
    virtual void signal_ISR() = 0;
};

} // namespace HK_HAL

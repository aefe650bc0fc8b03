#pragma once
// HK_HAL::Semaphore: the system's lock, a recursive mutex: the holder may
// take it again and must give it as many times. Sensor back ends, buses,
// MAVLink channels and shared queues each hold one. The board implements it
// once on the kernel's mutex; code above the board takes it through the
// scoped WithSemaphore.

#include <cstdint>

namespace HK_HAL {

class Semaphore {
public:
    virtual ~Semaphore() = default;
    // Takes the lock, waiting at most timeout_ms (0 waits forever); true
    // when taken.
    virtual bool take(uint32_t timeout_ms) = 0;
    // Takes the lock only when that needs no wait; true when taken.
    virtual bool take_nonblocking() = 0;
    // take(0): waits as long as it takes.
    virtual void take_blocking() { (void)take(0); }
    // Gives the lock back; true.
    virtual bool give() = 0;
};

} // namespace HK_HAL

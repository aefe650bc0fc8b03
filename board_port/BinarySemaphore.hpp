// ChibiOS::BinarySemaphore: a signal between threads (or from an interrupt
// handler) on one kernel counting semaphore whose count never exceeds 1:
// signals that arrive before the wait collapse into one.
#pragma once

#include "hal/BinarySemaphore.hpp"
#include "platform/kernel/HK_Kernel.hpp"

namespace ChibiOS {

class BinarySemaphore : public HK_HAL::BinarySemaphore {
public:
    // given: starts signalled (count 1) instead of taken (0).
    explicit BinarySemaphore(bool given = false);

    // 0: takes a pending signal only. Otherwise waits in pieces of at most
    // 60000 µs until signalled (true) or timeout_us has passed (false).
    // Thread context.
    bool wait(uint32_t timeout_us) override;
    bool wait_blocking() override;
    // Thread context: raises the count to 1 unless already 1; reschedules.
    void signal() override;
    // Interrupt context: the same without rescheduling.
    void signal_ISR() override;

private:
    static constexpr uint32_t MAX_WAIT_PIECE_US = 60000;
    semaphore_t _sem;
};

} // namespace ChibiOS

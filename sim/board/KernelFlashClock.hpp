// The flash model's clock on the simulated CPU: erase and program time is
// spent as busy time of the calling kernel thread, so with the kernel lock
// held (as the flash driver holds it) every other thread and interrupt
// waits, as on the chip with interrupts masked.
#pragma once

#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/board/FlashModel.hpp"

namespace sim {

class KernelFlashClock : public FlashModel::Clock {
public:
    void pass_us(uint32_t us) override { HK_HostKernel::consume_us(us); }
};

} // namespace sim

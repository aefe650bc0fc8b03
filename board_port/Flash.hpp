// ChibiOS::Flash: the board's HK_HAL::Flash over the STM32F405 flash
// controller functions (board_port/stm32_flash.hpp). A kernel mutex
// serialises writes and erases, which may come from the storage thread
// and from a bootloader update on the main thread.
#pragma once

#include "hal/Flash.hpp"
#include "platform/kernel/HK_Kernel.hpp"

namespace ChibiOS {

class Flash : public HK_HAL::Flash {
public:
    Flash();

    uint32_t getpageaddr(uint32_t page) override;
    uint32_t getpagesize(uint32_t page) override;
    uint32_t getnumpages() override;
    // Blocks with interrupts masked for the erase (about 0.25 s for 16 KB,
    // 1 s for 128 KB): callers declare an expected delay. Thread context.
    bool erasepage(uint32_t page) override;
    // Verified programming; false on bad arguments or a failed read-back.
    // Thread context.
    bool write(uint32_t addr, const void *buf, uint32_t count) override;
    void keep_unlocked(bool set) override;
    bool ispageerased(uint32_t page) override;

private:
    mutex_t _mutex;
};

} // namespace ChibiOS

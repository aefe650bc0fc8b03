// ChibiOS::StorageServices: what ChibiOS::Storage needs of the board, from
// the HAL object: the clock, the scheduler's delays and expected delays,
// the armed flag and the persistent data, the flash driver, the storage
// semaphore, the console and the panic stop.
//
// Built by the board's HAL together with the storage driver; it reads
// `hal` only when called, so it may be a static object.
#pragma once

#include "board_port/Storage.hpp"
#include "hal/Flash.hpp"
#include "hal/Semaphore.hpp"

namespace ChibiOS {

class StorageServices : public Storage::Services {
public:
    // flash and semaphore are borrowed and live until power-off.
    StorageServices(HK_HAL::Flash &flash, HK_HAL::Semaphore &semaphore)
        : _flash(flash), _semaphore(semaphore)
    {
    }

    uint32_t millis() override;
    void delay_ms(uint16_t ms) override;
    void expect_delay_ms(uint32_t ms) override;
    bool soft_armed() override;
    bool watchdog_reset_while_armed() override;
    uint32_t flash_getpageaddr(uint32_t page) override { return _flash.getpageaddr(page); }
    bool flash_write(uint32_t addr, const void *data, uint32_t count) override
    {
        return _flash.write(addr, data, count);
    }
    bool flash_erasepage(uint32_t page) override { return _flash.erasepage(page); }
    const uint8_t *flash_memory(uint32_t addr) override;
    void take() override { _semaphore.take_blocking(); }
    void give() override { (void)_semaphore.give(); }
    void console(const char *text) override;
    // Raises the code (an HK_HAL::InternalErrorKind bit) as an internal error.
    void internal_error(uint32_t error_code) override;
    void panic(const char *message) override;

private:
    HK_HAL::Flash &_flash;
    HK_HAL::Semaphore &_semaphore;
};

} // namespace ChibiOS

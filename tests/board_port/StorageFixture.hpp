// A ChibiOS::Storage on the simulated chip, with board services that
// record what the driver asks of them. Build and use it inside on_board().
#pragma once

#include "board_port/Flash.hpp"
#include "board_port/Storage.hpp"
#include "tests/support/FlashTestBoard.hpp"

#include <memory>
#include <string>
#include <vector>

namespace hk_test {

class TestServices : public ChibiOS::Storage::Services {
public:
    TestServices() { chMtxObjectInit(&_mutex); }

    uint32_t millis() override { return uint32_t(HK_HostKernel::now_us() / 1000); }
    void delay_ms(uint16_t ms) override { chThdSleepMilliseconds(ms); }
    void expect_delay_ms(uint32_t ms) override { expected_delays.push_back(ms); }
    bool soft_armed() override { return armed; }
    bool watchdog_reset_while_armed() override { return watchdog_armed; }
    uint32_t flash_getpageaddr(uint32_t page) override { return flash.getpageaddr(page); }
    bool flash_write(uint32_t addr, const void *data, uint32_t count) override
    {
        if (during_write) {
            during_write();
        }
        return flash.write(addr, data, count);
    }
    bool flash_erasepage(uint32_t page) override { return flash.erasepage(page); }
    const uint8_t *flash_memory(uint32_t addr) override { return stm32::flash_memory(addr); }
    void take() override { chMtxLock(&_mutex); }
    void give() override { chMtxUnlock(&_mutex); }
    void console(const char *text) override { console_text += text; }
    void internal_error(uint32_t code) override { internal_errors.push_back(code); }
    void panic(const char *message) override { panics.push_back(message); }

    ChibiOS::Flash flash;
    bool armed = false;
    bool watchdog_armed = false;
    std::function<void()> during_write; // runs before each flash write
    std::vector<uint32_t> expected_delays;
    std::string console_text;
    std::vector<uint32_t> internal_errors;
    std::vector<std::string> panics;

private:
    mutex_t _mutex;
};

// The chip, the services and a driver; reboot() powers the board up again
// with a fresh driver over what is on flash.
struct StorageFixture {
    explicit StorageFixture(uint32_t seed = 1, HK_StorageBackup *backup = nullptr)
        : board(seed), _backup(backup)
    {
        reboot();
    }

    void reboot()
    {
        board.power_on();
        services.console_text.clear();
        storage.reset(new ChibiOS::Storage(services, _backup));
    }

    // Runs the storage thread for ms milliseconds of ticks.
    void run_ms(uint32_t ms)
    {
        for (uint32_t i = 0; i < ms; i++) {
            storage->_timer_tick();
            chThdSleepMilliseconds(1);
        }
    }

    uint32_t dirty_lines() const
    {
        uint32_t n = 0;
        for (uint16_t line = 0; line < ChibiOS::Storage::NUM_LINES; line++) {
            n += storage->line_dirty(line);
        }
        return n;
    }

    std::vector<uint8_t> contents()
    {
        std::vector<uint8_t> out(ChibiOS::Storage::STORAGE_SIZE);
        storage->read_block(out.data(), 0, out.size());
        return out;
    }

    FlashTestBoard board;
    TestServices services;
    std::unique_ptr<ChibiOS::Storage> storage;

private:
    HK_StorageBackup *_backup;
};

} // namespace hk_test

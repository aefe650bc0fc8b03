// Test helpers: the simulated flash chip attached as the board's flash, a
// virtual clock that erase and program time pass on, and the flash log's
// callbacks over flash pages 1 and 2 through the board's flash driver.
#pragma once

#include "board_port/stm32_flash.hpp"
#include "sim/FlashModel.hpp"
#include "storage/HK_FlashStorage.hpp"

#include <cstdint>
#include <vector>

namespace hk_test {

struct VirtualClock : sim::FlashModel::Clock {
    uint64_t now_us = 0;
    void pass_us(uint32_t us) override { now_us += us; }
    uint32_t millis() const { return uint32_t(now_us / 1000); }
};

// One per test: attaches a fresh erased chip (seeded for torn bits) and
// detaches it again on destruction.
class FlashTestBoard {
public:
    explicit FlashTestBoard(uint32_t seed = 1);
    ~FlashTestBoard();

    // Power returns after a cut: the controller resets, the array stays.
    void power_on() { model.restart(); }

    VirtualClock clock;
    sim::FlashModel model;
};

// The log's callbacks as the storage driver wires them: sector 0 is flash
// page 1, sector 1 is page 2.
class LogFlash : public HK_FlashStorage::Callbacks {
public:
    static constexpr uint32_t FIRST_PAGE = 1;
    static constexpr uint32_t SECTOR_SIZE = 16384;

    bool flash_write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t n) override;
    bool flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t n) override;
    bool flash_erase(uint8_t sector) override;
    bool flash_erase_ok() override { return erase_allowed; }
    void internal_error(uint32_t code) override { internal_errors.push_back(code); }

    bool erase_allowed = true;
    std::vector<uint32_t> internal_errors;
};

// A block as it stands on flash.
struct FlashBlock {
    uint8_t state;
    uint16_t number;
    uint8_t units;
    bool operator==(const FlashBlock &o) const
    {
        return state == o.state && number == o.number && units == o.units;
    }
};

// The blocks of a log sector, up to the first erased header.
std::vector<FlashBlock> blocks_in(uint8_t sector);
// A log sector's header state byte (0xFF, 0xFE, 0xFC) or 0 when the
// signature is wrong.
uint8_t sector_state(uint8_t sector);
// Programs raw bytes into a log sector, bypassing the log.
void program_raw(uint8_t sector, uint32_t offset, const std::vector<uint8_t> &bytes);

} // namespace hk_test

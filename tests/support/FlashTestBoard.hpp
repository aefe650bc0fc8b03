// Test helpers for code on the board's flash: the simulated chip attached
// as the board's flash, a run on the simulated CPU (the flash driver takes
// the kernel lock, so it must run in a kernel thread), and the flash log's
// callbacks over pages 1 and 2 as the storage driver wires them.
// Header-only so that several test programs can share it.
#pragma once

#include "board_port/stm32_flash.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/FlashHardware.hpp"
#include "sim/board/FlashModel.hpp"
#include "sim/board/KernelFlashClock.hpp"
#include "storage/HK_FlashStorage.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace hk_test {

// Runs body in the main kernel thread until it returns.
inline void on_board(const std::function<void()> &body)
{
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, body);
}

// One per test: attaches a fresh erased chip (seeded for torn bits) and
// detaches it again on destruction.
class FlashTestBoard {
public:
    explicit FlashTestBoard(uint32_t seed = 1) : model(&clock, seed)
    {
        stm32::attach_flash_hardware(&model);
    }
    ~FlashTestBoard() { stm32::attach_flash_hardware(nullptr); }
    FlashTestBoard(const FlashTestBoard &) = delete;
    FlashTestBoard &operator=(const FlashTestBoard &) = delete;

    // Power returns after a cut: the controller resets, the array stays.
    void power_on() { model.restart(); }

    sim::KernelFlashClock clock;
    sim::FlashModel model;
};

constexpr uint32_t LOG_FIRST_PAGE = 1;
constexpr uint32_t LOG_SECTOR_SIZE = 16384;

inline uint32_t log_sector_address(uint8_t sector)
{
    return stm32_flash_getpageaddr(LOG_FIRST_PAGE + sector);
}

// The log's callbacks: sector 0 is flash page 1, sector 1 is page 2.
class LogFlash : public HK_FlashStorage::Callbacks {
public:
    bool flash_write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t n) override
    {
        return stm32_flash_write(log_sector_address(sector) + offset, data, n);
    }
    bool flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t n) override
    {
        memcpy(data, stm32::flash_memory(log_sector_address(sector) + offset), n);
        return true;
    }
    bool flash_erase(uint8_t sector) override
    {
        return stm32_flash_erasepage(LOG_FIRST_PAGE + sector);
    }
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
inline std::vector<FlashBlock> blocks_in(uint8_t sector)
{
    const uint8_t *p = stm32::flash_memory(log_sector_address(sector));
    std::vector<FlashBlock> out;
    uint32_t offset = 4;
    while (offset + 2 <= LOG_SECTOR_SIZE) {
        const uint16_t h = uint16_t(p[offset] | (p[offset + 1] << 8));
        if (h == 0xFFFF) {
            break;
        }
        const FlashBlock b = {uint8_t(h & 3), uint16_t((h >> 2) & 0x7FF), uint8_t((h >> 13) + 1)};
        out.push_back(b);
        offset += 2 + b.units * 8u;
    }
    return out;
}

// A log sector's header state byte (0xFF, 0xFE, 0xFC), or 0 when the
// signature is wrong.
inline uint8_t sector_state(uint8_t sector)
{
    const uint8_t *p = stm32::flash_memory(log_sector_address(sector));
    if (p[1] != 0x5B || p[2] != 0x68 || p[3] != 0x51) {
        return 0;
    }
    return p[0];
}

inline std::vector<uint8_t> sector_bytes(uint8_t sector, uint32_t offset, uint32_t n)
{
    const uint8_t *p = stm32::flash_memory(log_sector_address(sector));
    return std::vector<uint8_t>(p + offset, p + offset + n);
}

// Programs raw bytes into a log sector, bypassing the log.
inline void program_raw(uint8_t sector, uint32_t offset, const std::vector<uint8_t> &bytes)
{
    (void)stm32_flash_write(log_sector_address(sector) + offset, bytes.data(),
                            uint32_t(bytes.size()));
}

} // namespace hk_test

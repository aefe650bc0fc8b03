/*
 * Runs the flash log on a simulated chip: the callbacks turn a sector and offset into a flash
 * address, writes and erases go through the stm32 driver, and reads copy straight from the flash
 * memory. The driver takes its time from the board's virtual clock through one shared pointer, so
 * a single board may exist at a time and must outlive the flash calls.
 */
#include "FlashTestBoard.hpp"

#include "platform/stm32/host/FlashHardware.hpp"

#include <cstring>

namespace hk_test {

namespace {

VirtualClock *g_clock = nullptr;

void no_lock() {}
uint32_t clock_millis()
{
    return g_clock ? g_clock->millis() : 0;
}
const Stm32FlashKernel TEST_KERNEL = {no_lock, no_lock, clock_millis};

uint32_t sector_address(uint8_t sector)
{
    return stm32_flash_getpageaddr(LogFlash::FIRST_PAGE + sector);
}

} // namespace

FlashTestBoard::FlashTestBoard(uint32_t seed) : model(&clock, seed)
{
    g_clock = &clock;
    stm32::attach_flash_hardware(&model);
    stm32_flash_set_kernel(&TEST_KERNEL);
}

// Detaches in the body, before the members model and clock are destroyed, so no pointer to them is
// left behind.
FlashTestBoard::~FlashTestBoard()
{
    stm32_flash_set_kernel(nullptr);
    stm32::attach_flash_hardware(nullptr);
    g_clock = nullptr;
}

bool LogFlash::flash_write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t n)
{
    return stm32_flash_write(sector_address(sector) + offset, data, n);
}

bool LogFlash::flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t n)
{
    memcpy(data, stm32::flash_memory(sector_address(sector) + offset), n);
    return true;
}

bool LogFlash::flash_erase(uint8_t sector)
{
    return stm32_flash_erasepage(FIRST_PAGE + sector);
}

// Walks the headers from offset 4, past the sector header. Bits 0-1 hold the state, 2-12 the
// number, 13-15 the units less one: 0x8020 is state 0, block 8, 5 units, so the next header is 2 +
// 40 bytes on.
std::vector<FlashBlock> blocks_in(uint8_t sector)
{
    const uint8_t *p = stm32::flash_memory(sector_address(sector));
    std::vector<FlashBlock> out;
    uint32_t offset = 4;
    while (offset + 2 <= LogFlash::SECTOR_SIZE) {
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

uint8_t sector_state(uint8_t sector)
{
    const uint8_t *p = stm32::flash_memory(sector_address(sector));
    if (p[1] != 0x5B || p[2] != 0x68 || p[3] != 0x51) {
        return 0;
    }
    return p[0];
}

void program_raw(uint8_t sector, uint32_t offset, const std::vector<uint8_t> &bytes)
{
    (void)stm32_flash_write(sector_address(sector) + offset, bytes.data(), uint32_t(bytes.size()));
}

} // namespace hk_test

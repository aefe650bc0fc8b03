/*
 * Forwards flash register, programming and array accesses to the attached FlashHardware. Without
 * one, array reads are served from a buffer of 0xFF bytes as large as the flash.
 */
#include "platform/stm32/host/FlashHardware.hpp"

#include <cstring>

namespace stm32 {

namespace {

FlashHardware *g_hw = nullptr;

// What an absent flash reads as: erased.
const uint8_t *erased_page()
{
    static uint8_t page[FLASH_SIZE_BYTES];
    static bool filled = false;
    // Filled on first use, so runs with a flash attached skip the work.
    if (!filled) {
        memset(page, 0xFF, sizeof(page));
        filled = true;
    }
    return page;
}

} // namespace

void attach_flash_hardware(FlashHardware *hw)
{
    g_hw = hw;
}

uint32_t flash_reg_read(FlashReg reg)
{
    return g_hw ? g_hw->reg_read(reg) : 0;
}

void flash_reg_write(FlashReg reg, uint32_t value)
{
    if (g_hw) {
        g_hw->reg_write(reg, value);
    }
}

void flash_program16(uint32_t addr, uint16_t value)
{
    if (g_hw) {
        g_hw->program(addr, value, 2);
    }
}

void flash_program32(uint32_t addr, uint32_t value)
{
    if (g_hw) {
        g_hw->program(addr, value, 4);
    }
}

const uint8_t *flash_memory(uint32_t addr)
{
    if (g_hw) {
        return g_hw->memory(addr);
    }
    // addr is absolute and must lie inside the flash array, since it becomes an index into the
    // buffer.
    return erased_page() + (addr - FLASH_BASE_ADDRESS);
}

uint32_t rcc_cr_read()
{
    return g_hw ? g_hw->rcc_cr() : 0;
}

} // namespace stm32

// The chip's own flash interface: volatile accesses at the addresses of the
// reference manual's memory map. Weak, so that a board profile without the
// flash interface (the emulated board) can stand in for it.
#include "platform/stm32/FlashRegisters.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

namespace {

constexpr uint32_t FLASH_R_BASE = 0x40023C00; // embedded-flash interface registers
constexpr uint32_t RCC_BASE = 0x40023800;     // RCC_CR at offset 0

volatile uint32_t &reg(FlashReg r)
{
    return *reinterpret_cast<volatile uint32_t *>(FLASH_R_BASE + uint32_t(r));
}

} // namespace

__attribute__((weak)) uint32_t flash_reg_read(FlashReg r)
{
    return reg(r);
}

__attribute__((weak)) void flash_reg_write(FlashReg r, uint32_t value)
{
    reg(r) = value;
}

__attribute__((weak)) void flash_program16(uint32_t addr, uint16_t value)
{
    *reinterpret_cast<volatile uint16_t *>(addr) = value;
}

__attribute__((weak)) void flash_program32(uint32_t addr, uint32_t value)
{
    *reinterpret_cast<volatile uint32_t *>(addr) = value;
}

__attribute__((weak)) const uint8_t *flash_memory(uint32_t addr)
{
    return reinterpret_cast<const uint8_t *>(addr);
}

__attribute__((weak)) uint32_t rcc_cr_read()
{
    return *reinterpret_cast<volatile uint32_t *>(RCC_BASE);
}

} // namespace stm32

#endif

// The STM32F405 embedded-flash interface as the firmware sees it: the
// controller's registers, the memory-mapped flash array and the internal
// high-speed oscillator's ready flag.
//
// On the chip these are plain volatile accesses. On the host the same calls
// reach a FlashHardware object (platform/stm32/host/FlashHardware.hpp), which
// the simulator's flash model implements. Only the flash driver of
// board_port/ uses this header.
//
// Register offsets and bits follow the reference manual's "Embedded Flash
// memory interface" chapter (FLASH registers at 0x40023C00) and RCC_CR.
#pragma once

#include <cstdint>

namespace stm32 {

constexpr uint32_t FLASH_BASE_ADDRESS = 0x08000000; // start of the main flash array
constexpr uint32_t FLASH_SIZE_BYTES = 1024 * 1024;  // 1 MB part
constexpr uint8_t FLASH_NUM_SECTORS = 12;

// Sector sizes in bytes from the base address: 4 x 16 KB, 64 KB, 7 x 128 KB.
constexpr uint32_t FLASH_SECTOR_SIZES[FLASH_NUM_SECTORS] = {
    16384, 16384, 16384, 16384, 65536, 131072, 131072, 131072, 131072, 131072, 131072, 131072,
};

// Register offsets from the controller base.
enum class FlashReg : uint8_t {
    ACR = 0x00,
    KEYR = 0x04,
    OPTKEYR = 0x08,
    SR = 0x0C,
    CR = 0x10,
    OPTCR = 0x14,
};

// FLASH_KEYR unlock sequence.
constexpr uint32_t FLASH_KEY1 = 0x45670123;
constexpr uint32_t FLASH_KEY2 = 0xCDEF89AB;

// FLASH_ACR
constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;
constexpr uint32_t FLASH_ACR_DCRST = 1u << 12;

// FLASH_SR
constexpr uint32_t FLASH_SR_EOP = 1u << 0;
constexpr uint32_t FLASH_SR_OPERR = 1u << 1;
constexpr uint32_t FLASH_SR_WRPERR = 1u << 4;
constexpr uint32_t FLASH_SR_PGAERR = 1u << 5;
constexpr uint32_t FLASH_SR_PGPERR = 1u << 6;
constexpr uint32_t FLASH_SR_PGSERR = 1u << 7;
constexpr uint32_t FLASH_SR_BSY = 1u << 16;
constexpr uint32_t FLASH_SR_ERRORS =
    FLASH_SR_OPERR | FLASH_SR_WRPERR | FLASH_SR_PGAERR | FLASH_SR_PGPERR | FLASH_SR_PGSERR;

// FLASH_CR
constexpr uint32_t FLASH_CR_PG = 1u << 0;
constexpr uint32_t FLASH_CR_SER = 1u << 1;
constexpr uint32_t FLASH_CR_MER = 1u << 2;
constexpr uint8_t FLASH_CR_SNB_SHIFT = 3;
constexpr uint32_t FLASH_CR_SNB_MASK = 0xFu << FLASH_CR_SNB_SHIFT;
constexpr uint8_t FLASH_CR_PSIZE_SHIFT = 8;
constexpr uint32_t FLASH_CR_PSIZE_MASK = 0x3u << FLASH_CR_PSIZE_SHIFT;
constexpr uint32_t FLASH_CR_PSIZE_X16 = 0x1u << FLASH_CR_PSIZE_SHIFT;
constexpr uint32_t FLASH_CR_PSIZE_X32 = 0x2u << FLASH_CR_PSIZE_SHIFT;
constexpr uint32_t FLASH_CR_STRT = 1u << 16;
constexpr uint32_t FLASH_CR_LOCK = 1u << 31;

// RCC_CR: internal high-speed oscillator ready, needed for programming.
constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;

uint32_t flash_reg_read(FlashReg reg);
void flash_reg_write(FlashReg reg, uint32_t value);

// A programming access: a 16- or 32-bit write into the flash array while
// FLASH_CR_PG is set. addr is an absolute address, aligned to the size.
void flash_program16(uint32_t addr, uint16_t value);
void flash_program32(uint32_t addr, uint32_t value);

// Readable view of the flash array at addr (absolute, inside the array).
const uint8_t *flash_memory(uint32_t addr);

uint32_t rcc_cr_read();

} // namespace stm32

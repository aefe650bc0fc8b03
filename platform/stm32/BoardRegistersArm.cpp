// The chip's own reset, backup-domain, watchdog and system-control
// registers: volatile accesses at the addresses of the reference manual.
#include "platform/stm32/BoardRegisters.hpp"

#if defined(HK_TARGET_ARM)

namespace stm32 {

namespace {

constexpr uint32_t RCC_BASE = 0x40023800;
constexpr uint32_t PWR_BASE = 0x40007000;
constexpr uint32_t RTC_BASE = 0x40002800;
constexpr uint32_t RTC_BKP0R_OFFSET = 0x50;
constexpr uint32_t IWDG_BASE = 0x40003000;
constexpr uint32_t SCB_ICSR_ADDRESS = 0xE000ED04;
constexpr uint32_t SCB_AIRCR_ADDRESS = 0xE000ED0C;
constexpr uint32_t UNIQUE_ID_ADDRESS = 0x1FFF7A10;

// Address of each BoardReg, in enum order.
constexpr uint32_t REG_ADDRESS[] = {
    RCC_BASE + 0x74,  // RCC_CSR
    RCC_BASE + 0x70,  // RCC_BDCR
    PWR_BASE + 0x00,  // PWR_CR
    IWDG_BASE + 0x00, // IWDG_KR
    IWDG_BASE + 0x04, // IWDG_PR
    IWDG_BASE + 0x08, // IWDG_RLR
    IWDG_BASE + 0x0C, // IWDG_SR
    SCB_ICSR_ADDRESS, SCB_AIRCR_ADDRESS,
    RCC_BASE + 0x10, // RCC_AHB1RSTR
    RCC_BASE + 0x30, // RCC_AHB1ENR
    RCC_BASE + 0x50, // RCC_AHB1LPENR
};

volatile uint32_t &reg(BoardReg r)
{
    return *reinterpret_cast<volatile uint32_t *>(REG_ADDRESS[uint8_t(r)]);
}

volatile uint32_t &bkp(uint8_t index)
{
    return *reinterpret_cast<volatile uint32_t *>(RTC_BASE + RTC_BKP0R_OFFSET + 4u * index);
}

} // namespace

uint32_t board_reg_read(BoardReg r)
{
    return reg(r);
}

void board_reg_write(BoardReg r, uint32_t value)
{
    reg(r) = value;
}

uint32_t rtc_bkp_read(uint8_t index)
{
    return index < RTC_BKP_COUNT ? bkp(index) : 0;
}

void rtc_bkp_write(uint8_t index, uint32_t value)
{
    if (index < RTC_BKP_COUNT) {
        bkp(index) = value;
    }
}

} // namespace stm32

// Where the 96-bit unique id is read: the chip's system memory; a board
// profile may point elsewhere.
extern "C" const volatile uint8_t *hk_board_unique_id_address();
extern "C" __attribute__((weak)) const volatile uint8_t *hk_board_unique_id_address()
{
    return reinterpret_cast<const volatile uint8_t *>(stm32::UNIQUE_ID_ADDRESS);
}

namespace stm32 {

void unique_id(uint8_t id[UNIQUE_ID_BYTES])
{
    const volatile uint8_t *src = hk_board_unique_id_address();
    for (uint8_t i = 0; i < UNIQUE_ID_BYTES; i++) {
        id[i] = src[i];
    }
}

} // namespace stm32

#endif

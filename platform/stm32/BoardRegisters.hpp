// The STM32F405 registers the board port drives directly for its reset,
// watchdog and persistent-data handling: the reset flags and backup-domain
// control of the RCC, the backup-domain write enable of the PWR block, the
// twenty RTC backup registers, the independent watchdog, the processor's
// interrupt-control and reset-control registers and the 96-bit unique id.
//
// On the chip these are volatile accesses at the reference manual's
// addresses (BoardRegistersArm.cpp). On the host the same calls reach the
// BoardHardware attached in platform/stm32/host/BoardHardware.hpp, which
// the simulator's chip model implements: there the backup registers outlive
// a reset, the watchdog counts on the virtual clock and a reset request
// restarts the firmware.
#pragma once

#include <cstdint>

namespace stm32 {

// Registers reached through board_reg_read/board_reg_write.
enum class BoardReg : uint8_t {
    RCC_CSR,       // reset flags (bits 24-31), RMVF clears them
    RCC_BDCR,      // backup-domain control: RTC clock enable and source
    PWR_CR,        // DBP enables writes to the backup domain
    IWDG_KR,       // key register (write only)
    IWDG_PR,       // prescaler
    IWDG_RLR,      // reload value, 12 bits
    IWDG_SR,       // update-in-progress flags
    SCB_ICSR,      // interrupt control and state
    SCB_AIRCR,     // application interrupt and reset control
    RCC_AHB1RSTR,  // peripheral resets of the AHB1 bus (GPIO ports: bits 0-8)
    RCC_AHB1ENR,   // their clocks
    RCC_AHB1LPENR, // their clocks in low-power mode
};

// RCC_AHB1RSTR / AHB1ENR / AHB1LPENR: GPIO ports A to I.
constexpr uint32_t RCC_AHB1_GPIO_MASK = 0x1FFu;

// RCC_CSR
constexpr uint32_t RCC_CSR_RMVF = 1u << 24;     // write 1: clear the reset flags
constexpr uint32_t RCC_CSR_BORRSTF = 1u << 25;  // brown-out reset
constexpr uint32_t RCC_CSR_PINRSTF = 1u << 26;  // reset pin
constexpr uint32_t RCC_CSR_PORRSTF = 1u << 27;  // power-on reset
constexpr uint32_t RCC_CSR_SFTRSTF = 1u << 28;  // software (system) reset
constexpr uint32_t RCC_CSR_IWDGRSTF = 1u << 29; // independent-watchdog reset
constexpr uint32_t RCC_CSR_WWDGRSTF = 1u << 30; // window-watchdog reset
constexpr uint32_t RCC_CSR_LPWRRSTF = 1u << 31; // low-power reset
constexpr uint32_t RCC_CSR_RESET_FLAGS = 0xFE000000u;

// RCC_BDCR
constexpr uint32_t RCC_BDCR_RTCSEL_MASK = 3u << 8;
constexpr uint32_t RCC_BDCR_RTCSEL_LSI = 2u << 8; // RTC clocked by the internal 32 kHz oscillator
constexpr uint32_t RCC_BDCR_RTCEN = 1u << 15;

// PWR_CR
constexpr uint32_t PWR_CR_DBP = 1u << 8; // backup-domain write access

// IWDG
constexpr uint32_t IWDG_KEY_RELOAD = 0xAAAA; // reload the counter
constexpr uint32_t IWDG_KEY_UNLOCK = 0x5555; // allow writes to PR and RLR
constexpr uint32_t IWDG_KEY_START = 0xCCCC;  // start (cannot be stopped)
constexpr uint32_t IWDG_PR_DIV16 = 2;        // prescaler code for LSI / 16
constexpr uint32_t IWDG_RLR_MAX = 0x0FFF;
constexpr uint32_t LSI_FREQUENCY_HZ = 32000;

// SCB_AIRCR
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16; // must accompany every write
constexpr uint32_t SCB_AIRCR_VECTKEY_MASK = 0xFFFFu << 16;
constexpr uint32_t SCB_AIRCR_PRIGROUP_MASK = 7u << 8;
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 1u << 2;

// SCB_ICSR: the active exception number.
constexpr uint32_t SCB_ICSR_VECTACTIVE_MASK = 0x1FF;

// RTC backup registers BKP0R..BKP19R.
constexpr uint8_t RTC_BKP_COUNT = 20;

// The unique device id: 12 bytes at 0x1FFF7A10.
constexpr uint8_t UNIQUE_ID_BYTES = 12;

uint32_t board_reg_read(BoardReg reg);
void board_reg_write(BoardReg reg, uint32_t value);

// Backup register index (0 to 19); an index beyond reads 0 and drops the
// write. Writes take effect only while PWR_CR_DBP is set.
uint32_t rtc_bkp_read(uint8_t index);
void rtc_bkp_write(uint8_t index, uint32_t value);

// Copies the 12 id bytes into id.
void unique_id(uint8_t id[UNIQUE_ID_BYTES]);

} // namespace stm32

/*
 * Wraps the chip's reset flags, independent watchdog, RTC backup registers and reset request in
 * small register operations. The saved reset cause and the watchdog mark are the only state kept
 * in memory. stm32_watchdog_save_reason must run before stm32_watchdog_clear_reason, or the cause
 * of the last reset is lost. Backup writes go through set_rtc_backup, which opens the backup
 * domain.
 */
#include "board_port/stm32_util.hpp"

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/BoardRegisters.hpp"
#include "platform/stm32/BoardStop.hpp"

namespace {

uint32_t g_reset_reason;
bool g_watchdog_enabled;

} // namespace

void stm32_watchdog_init()
{
    // The prescaler and reload registers accept writes only after the unlock key, so it comes
    // first.
    stm32::board_reg_write(stm32::BoardReg::IWDG_KR, stm32::IWDG_KEY_UNLOCK);
    stm32::board_reg_write(stm32::BoardReg::IWDG_PR, stm32::IWDG_PR_DIV16);
    stm32::board_reg_write(stm32::BoardReg::IWDG_RLR, stm32::IWDG_RLR_MAX);
    stm32::board_reg_write(stm32::BoardReg::IWDG_KR, stm32::IWDG_KEY_RELOAD);
    stm32::board_reg_write(stm32::BoardReg::IWDG_KR, stm32::IWDG_KEY_START);
    g_watchdog_enabled = true;
}

void stm32_watchdog_pat()
{
    if (g_watchdog_enabled) {
        stm32::board_reg_write(stm32::BoardReg::IWDG_KR, stm32::IWDG_KEY_RELOAD);
    }
}

bool stm32_watchdog_enabled()
{
    return g_watchdog_enabled;
}

void stm32_watchdog_save_reason()
{
    if (g_reset_reason == 0) {
        g_reset_reason = stm32::board_reg_read(stm32::BoardReg::RCC_CSR);
    }
}

void stm32_watchdog_clear_reason()
{
    const uint32_t csr = stm32::board_reg_read(stm32::BoardReg::RCC_CSR);
    stm32::board_reg_write(stm32::BoardReg::RCC_CSR, csr | stm32::RCC_CSR_RMVF);
}

uint32_t stm32_reset_reason()
{
    return g_reset_reason;
}

bool stm32_was_watchdog_reset()
{
    stm32_watchdog_save_reason();
    return (g_reset_reason & stm32::RCC_CSR_IWDGRSTF) != 0;
}

void stm32_watchdog_save(const uint32_t *words, uint32_t n)
{
    // Register 0 is kept for the boot word, so at most 19 words fit: n = 25 is cut to 19, and
    // clamping before the cast keeps a large n from wrapping in eight bits.
    set_rtc_backup(1, words, uint8_t(n < stm32::RTC_BKP_COUNT ? n : stm32::RTC_BKP_COUNT - 1));
}

void stm32_watchdog_load(uint32_t *words, uint32_t n)
{
    get_rtc_backup(1, words, uint8_t(n < stm32::RTC_BKP_COUNT ? n : stm32::RTC_BKP_COUNT - 1));
}

void get_rtc_backup(uint8_t first, uint32_t *words, uint8_t n)
{
    for (uint8_t i = 0; i < n; i++) {
        // The sum is held wider than eight bits so it cannot wrap: 250 + 10 is 260 and reads 0,
        // not register 4.
        const unsigned index = unsigned(first) + i;
        words[i] = index < stm32::RTC_BKP_COUNT ? stm32::rtc_bkp_read(uint8_t(index)) : 0;
    }
}

void set_rtc_backup(uint8_t first, const uint32_t *words, uint8_t n)
{
    const uint32_t bdcr = stm32::board_reg_read(stm32::BoardReg::RCC_BDCR);
    if ((bdcr & stm32::RCC_BDCR_RTCEN) == 0) {
        stm32::board_reg_write(stm32::BoardReg::RCC_BDCR, (bdcr & ~stm32::RCC_BDCR_RTCSEL_MASK) |
                                                              stm32::RCC_BDCR_RTCSEL_LSI |
                                                              stm32::RCC_BDCR_RTCEN);
    }
    const uint32_t pwr = stm32::board_reg_read(stm32::BoardReg::PWR_CR);
    stm32::board_reg_write(stm32::BoardReg::PWR_CR, pwr | stm32::PWR_CR_DBP);
    for (uint8_t i = 0; i < n; i++) {
        const unsigned index = unsigned(first) + i;
        if (index < stm32::RTC_BKP_COUNT) {
            stm32::rtc_bkp_write(uint8_t(index), words[i]);
        }
    }
}

uint32_t check_fast_reboot()
{
    return stm32::rtc_bkp_read(0);
}

void set_fast_reboot(uint32_t word)
{
    if (check_fast_reboot() != word) {
        set_rtc_backup(0, &word, 1);
    }
}

void stm32_system_reset()
{
    const uint32_t aircr = stm32::board_reg_read(stm32::BoardReg::SCB_AIRCR);
    // The register ignores a write without the key in its upper half and reads back another value
    // there, so just the priority grouping is kept from the read.
    stm32::board_reg_write(stm32::BoardReg::SCB_AIRCR,
                           stm32::SCB_AIRCR_VECTKEY | (aircr & stm32::SCB_AIRCR_PRIGROUP_MASK) |
                               stm32::SCB_AIRCR_SYSRESETREQ);
    // The reset may take effect a little after the request, so execution is stopped here.
    stm32::cpu_stop("reset requested");
}

void stm32_util_restart()
{
    g_reset_reason = 0;
    g_watchdog_enabled = false;
}

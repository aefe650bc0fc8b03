#include "platform/stm32/host/BoardHardware.hpp"

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/BoardStop.hpp"

#include <cstring>

namespace stm32 {

namespace {

BoardHardware *g_hw = nullptr;

// The simulated time one pass of the stopped CPU's spin takes.
constexpr uint64_t SPIN_STEP_US = 1000;

} // namespace

void attach_board_hardware(BoardHardware *hw)
{
    g_hw = hw;
}

uint32_t board_reg_read(BoardReg reg)
{
    return g_hw ? g_hw->reg_read(reg) : 0;
}

void board_reg_write(BoardReg reg, uint32_t value)
{
    if (g_hw) {
        g_hw->reg_write(reg, value);
    }
}

uint32_t rtc_bkp_read(uint8_t index)
{
    return (g_hw && index < RTC_BKP_COUNT) ? g_hw->bkp_read(index) : 0;
}

void rtc_bkp_write(uint8_t index, uint32_t value)
{
    if (g_hw && index < RTC_BKP_COUNT) {
        g_hw->bkp_write(index, value);
    }
}

void unique_id(uint8_t id[UNIQUE_ID_BYTES])
{
    if (g_hw) {
        g_hw->unique_id(id);
    } else {
        memset(id, 0, UNIQUE_ID_BYTES);
    }
}

void cpu_stop(const char *reason)
{
    if (g_hw == nullptr || !g_hw->reset_coming() || chSysIsInISRX()) {
        chSysHalt(reason);
    }
    // The chip spins with every thread stopped; here the spinning thread
    // takes the highest priority and lets time pass, so only interrupts
    // (the watchdog's expiry among them) run until the reset.
    const syssts_t sts = chSysGetStatusAndLockX();
    (void)sts;
    chSysUnlock();
    chThdSetPriority(HIGHPRIO);
    while (!g_hw->reset_taken()) {
        HK_HostKernel::consume_us(SPIN_STEP_US);
    }
    // The run is ending: wait for the kernel to take this thread down.
    for (;;) {
        chThdSleep(TIME_MAX_INTERVAL);
    }
}

} // namespace stm32

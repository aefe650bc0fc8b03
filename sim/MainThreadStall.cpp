/*
 * Wraps the vehicle's callbacks: setup() reports the last reset and settles whether a stall may
 * happen, while loop() runs a vehicle pass, then a pending arm request, then the stall check. Arm
 * requests from other contexts reach the main thread through one atomic value.
 */
#include "sim/MainThreadStall.hpp"

#include "board_port/console_print.hpp"
#include "board_port/stm32_util.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/BoardRegisters.hpp"

namespace sim {

namespace {

struct ResetCause {
    uint32_t flag;
    const char *name;
};

// Most telling first: a watchdog reset also sets the pin flag.
const ResetCause RESET_CAUSES[] = {
    {stm32::RCC_CSR_IWDGRSTF, "watchdog"},
    {stm32::RCC_CSR_SFTRSTF, "software"},
    {stm32::RCC_CSR_PORRSTF, "power on"},
    {stm32::RCC_CSR_PINRSTF, "reset pin"},
};

// Several flags can be set at once: the first match in table order wins, and no match gives
// "unknown".
const char *reset_cause()
{
    const uint32_t flags = stm32_reset_reason();
    for (const ResetCause &c : RESET_CAUSES) {
        if ((flags & c.flag) != 0) {
            return c.name;
        }
    }
    return "unknown";
}

} // namespace

void MainThreadStall::setup()
{
    hk_console_printf("halvark-sim: setup, last reset: %s\n", reset_cause());
    if (hal.util->was_watchdog_reset()) {
        const HK_HAL::Util::PersistentData &last = hal.util->last_persistent_data;
        hk_console_printf("Watchdog reset: fault line %u type %u, internal errors 0x%x\n",
                          unsigned(last.fault_line), unsigned(last.fault_type),
                          unsigned(last.internal_errors));
    }
    _stall_allowed = _stall_after_s > 0.0f && !hal.util->was_watchdog_reset();
    _vehicle.setup();
}

void MainThreadStall::loop()
{
    _vehicle.loop();
    // The exchange takes and clears the request in one step, so one stored just afterwards is kept
    // for the next loop.
    const int8_t request = _arm_request.exchange(-1);
    if (request >= 0 && _arm_handler) {
        _arm_handler(request == 1);
    }
    if (_stall_allowed && float(HK_HAL::micros64()) * 1e-6f >= _stall_after_s) {
        hk_console_printf("halvark-sim: main loop stalled\n");
        // Sleeping lets other threads run on while the main loop makes no progress.
        for (;;) {
            chThdSleepMilliseconds(100);
        }
    }
}

} // namespace sim

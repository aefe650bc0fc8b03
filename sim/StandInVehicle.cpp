/*
 * Runs the vehicle base on the simulated board and answers the board layer's service calls.
 * setup() reports the last reset, installs the text sink, parameter semaphores and RC decoder,
 * then starts the vehicle; loop() makes one vehicle pass and can then stall on purpose. Texts go
 * through the ground-station link when one exists, otherwise straight to the console, while
 * monitor records go to the vehicle's log.
 */
#include "sim/StandInVehicle.hpp"

#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/console_print.hpp"
#include "board_port/stm32_util.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/BoardRegisters.hpp"
#include "vehicle/HK_BoardLogRecords.hpp"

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

// Returns the first table entry whose bit is set: with the watchdog and pin flags both up, the
// answer is "watchdog". If none of the four is set, it is "unknown".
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

// Ground-station texts: one console line each (before the link exists, and
// as the link's echo of every queued text).
void print_status_text(uint8_t severity, const char *text)
{
    hk_console_printf("GCS text (severity %u): %s\n", unsigned(severity), text);
}

} // namespace

void StandInVehicle::setup()
{
    hk_console_printf("Halvark stand-in vehicle: setup, last reset: %s\n", reset_cause());
    if (hal.util->was_watchdog_reset()) {
        const HK_HAL::Util::PersistentData &last = hal.util->last_persistent_data;
        hk_console_printf("Watchdog reset: fault line %u type %u, internal errors 0x%x\n",
                          unsigned(last.fault_line), unsigned(last.fault_type),
                          unsigned(last.internal_errors));
    }
    _stall_allowed = _stall_after_s > 0.0f && !hal.util->was_watchdog_reset();
    // Installed before _vehicle.setup() so that texts sent during it already have a sink.
    HK_HAL::StatusTextSink::set(print_status_text);
    // ---- ground-station link
    // Each queued text is also one console line (the front end installs
    // the status-text sink when it starts).
    _vehicle.gcs_front.set_text_echo(print_status_text);
    // ---- end ground-station link
    HK_Param::set_semaphore(&_param_semaphore);
    HK_Param::set_write_semaphore(&_param_write_semaphore);
    HAL_ChibiOS::instance().set_rc_decoder(&_rc_decoder);
    _vehicle.setup();
}

void StandInVehicle::loop()
{
    _vehicle.loop();
    // Measured on the board's clock, not from setup(): with 2.5, the first pass that ends at
    // 2,500,000 us or later stalls.
    if (_stall_allowed && float(HK_HAL::micros64()) * 1e-6f >= _stall_after_s) {
        hk_console_printf("Halvark stand-in vehicle: main loop stalled\n");
        // Sleeping lets other threads run while the main loop never returns.
        for (;;) {
            chThdSleepMilliseconds(100);
        }
    }
}

void StandInVehicle::send_text(uint8_t severity, const char *text)
{
    // ---- ground-station link
    if (GCS *g = gcs_ptr()) {
        // The echo set in setup() prints this text, so returning here avoids a second console
        // line. "%s" keeps percent signs in the text from being read as formatting.
        g->send_text(severity, "%s", text);
        return;
    }
    // ---- end ground-station link
    print_status_text(severity, text);
}

void StandInVehicle::write_mon(const MonRecord &rec)
{
    hk_board_log::write_mon(_vehicle.logger, rec);
}
void StandInVehicle::write_wdog(const WdogRecord &rec)
{
    hk_board_log::write_wdog(_vehicle.logger, rec);
}
void StandInVehicle::write_dlck(const DlckRecord &rec)
{
    hk_board_log::write_dlck(_vehicle.logger, rec);
}
void StandInVehicle::write_stak(const StakRecord &rec)
{
    hk_board_log::write_stak(_vehicle.logger, rec);
}
void StandInVehicle::power_down()
{
    // The log is written out first, while its card is still mounted.
    _vehicle.logger.flush_and_stop();
    HK::FS().unmount();
}

void StandInVehicle::rcin_timer_tick()
{
    HAL_ChibiOS::instance().board_rcin()._timer_tick();
}

void StandInVehicle::retry_mount()
{
    (void)HK::FS().retry_mount();
}
// Leaves the logger alone, unlike power_down().
void StandInVehicle::unmount_all()
{
    HK::FS().unmount();
}

} // namespace sim

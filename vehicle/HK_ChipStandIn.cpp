#include "vehicle/HK_ChipStandIn.hpp"

#include "estimation/ahrs/HK_AHRS.hpp"

#include "board_port/console_print.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/StatusTextSink.hpp"
#include "vehicle/HK_BoardLogRecords.hpp"

namespace {

// How long the loop runs before its cost is read: the scheduler's spare
// time is an average over its recent loops.
constexpr uint32_t LOOP_COST_AFTER_MS = 1000;

void print_status_text(uint8_t severity, const char *text)
{
    hk_console_printf("GCS text (severity %u): %s\n", unsigned(severity), text);
}

} // namespace

// Whether the board wants the main loop's cost on its console; the board
// does not, a board profile may.
extern "C" bool hk_board_reports_loop_cost();
extern "C" __attribute__((weak)) bool hk_board_reports_loop_cost()
{
    return false;
}

// Whether the board carries its sensor chips; the emulated board's
// profile says it does not.
extern "C" bool hk_board_has_sensor_chips();
extern "C" __attribute__((weak)) bool hk_board_has_sensor_chips()
{
    return true;
}

void HK_ChipStandIn::setup()
{
    if (!hk_board_has_sensor_chips()) {
        _vehicle.set_sensor_chips_absent();
    }
    HK_HAL::StatusTextSink::set(print_status_text);
    HK_Param::set_semaphore(&_param_semaphore);
    HK_Param::set_write_semaphore(&_param_write_semaphore);
    _vehicle.setup();
}

void HK_ChipStandIn::loop()
{
    _vehicle.loop();
    if (_cost_reported || !hk_board_reports_loop_cost()) {
        return;
    }
    const uint32_t now_ms = HK_HAL::millis();
    if (_loop_start_ms == 0) {
        _loop_start_ms = now_ms;
        return;
    }
    if (now_ms - _loop_start_ms < LOOP_COST_AFTER_MS) {
        return;
    }
    HK_Scheduler &sched = _vehicle.scheduler;
    const uint32_t period_us = sched.loop_period_us();
    const float load = sched.load_average();
    hk_console_printf("Main loop: %u us of %u us per loop (load %u per mille, %u Hz)\n",
                      unsigned(load * float(period_us) + 0.5f), unsigned(period_us),
                      unsigned(load * 1000.0f + 0.5f), unsigned(sched.loop_rate_hz()));
    _cost_reported = true;
}

void HK_ChipStandIn::send_text(uint8_t severity, const char *text)
{
    print_status_text(severity, text);
}

void HK_ChipStandIn::write_mon(const MonRecord &rec)
{
    hk_board_log::write_mon(_vehicle.logger, rec);
}
void HK_ChipStandIn::write_wdog(const WdogRecord &rec)
{
    hk_board_log::write_wdog(_vehicle.logger, rec);
}
void HK_ChipStandIn::write_dlck(const DlckRecord &rec)
{
    hk_board_log::write_dlck(_vehicle.logger, rec);
}
void HK_ChipStandIn::write_stak(const StakRecord &rec)
{
    hk_board_log::write_stak(_vehicle.logger, rec);
}
void HK_ChipStandIn::retry_mount()
{
    (void)HK::FS().retry_mount();
}
void HK_ChipStandIn::unmount_all()
{
    HK::FS().unmount();
}

void HK_ChipStandIn::Neighbours::setup_sketch_defaults()
{
    HK_Param::setup_sketch_defaults();
}
bool HK_ChipStandIn::Neighbours::check_var_info()
{
    return HK_Param::var_info_valid();
}
void HK_ChipStandIn::Neighbours::flush_parameters()
{
    HK_Param::flush();
}
void HK_ChipStandIn::Neighbours::invalidate_parameter_count()
{
    HK_Param::invalidate_count();
}

// The card mounted before the parameters loaded (for the storage backup)
// is mounted again at the stored SD bus slowdown.
bool HK_ChipStandIn::Neighbours::sd_slowdown_set()
{
    const HK_BoardConfig *board = HK::boardConfig();
    return board != nullptr && board->_sd_slowdown.get() != 0;
}

void HK_ChipStandIn::Neighbours::remount_sdcard()
{
    HK::FS().unmount();
    (void)HK::FS().retry_mount();
}

// The safety switch's start state, on the first loop.
void HK_ChipStandIn::Neighbours::init_safety()
{
    if (HK_BoardConfig *board = HK::boardConfig()) {
        board->init_safety();
    }
}

void HK_ChipStandIn::Neighbours::ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const
{
    const HK_AHRS *ahrs = HK_AHRS::get_singleton();
    roll_rad = ahrs != nullptr ? ahrs->roll : 0.0f;
    pitch_rad = ahrs != nullptr ? ahrs->pitch : 0.0f;
}

// ---- notification
void HK_ChipStandIn::Neighbours::notify_update()
{
    if (HK_Notify *n = HK::notify()) {
        n->update();
    }
}

void HK_ChipStandIn::Neighbours::notify_set_rebooting()
{
    HK_Notify::flags.firmware_update = 1;
}

void HK_ChipStandIn::Neighbours::vtx_init()
{
    if (HK_VideoTX *v = HK::vtx()) {
        v->init();
    }
}

void HK_ChipStandIn::Neighbours::vtx_update()
{
    if (HK_VideoTX *v = HK::vtx()) {
        v->update(HK_Notify::flags.armed != 0);
    }
}
// ---- end notification

/*
 * The board layer's questions and requests are answered here from the vehicle's parameters,
 * logger, scheduler and outputs, or from the global file system. install() makes the links in the
 * other direction, handing the board a decoder owned by this object and the CAN manager the
 * board's interface. Most of the remaining calls are plain forwards that keep no state of their
 * own.
 */
#include "vehicle/TrakonBoardServices.hpp"

#include "board_port/HAL_ChibiOS.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "vehicle/HK_BoardLogRecords.hpp"
#include "vehicle/Trakon.hpp"

void TrakonBoardServices::install()
{
    // The board keeps using the decoder member through this pointer, so this object has to stay
    // alive while RC input runs.
    HAL_ChibiOS::instance().set_rc_decoder(&_rc_decoder);
    _v.can_mgr.set_board_interface(&HAL_ChibiOS::instance().board_can());
}

uint32_t TrakonBoardServices::board_options()
{
    return uint32_t(_v.board_config._options.get());
}

void TrakonBoardServices::send_text(uint8_t severity, const char *text)
{
    // The text goes through a fixed "%s" format, so a percent sign inside it is printed and not
    // read as a conversion.
    if (GCS *g = gcs_ptr()) {
        g->send_text(severity, "%s", text);
        return;
    }
    // Reached only when no ground station object exists; the text then still appears as a status
    // line.
    Trakon::print_status_text(severity, text);
}

bool TrakonBoardServices::logger_exists()
{
    return _v.logger.logging_present();
}

void TrakonBoardServices::write_mon(const MonRecord &rec)
{
    hk_board_log::write_mon(_v.logger, rec);
}

void TrakonBoardServices::write_wdog(const WdogRecord &rec)
{
    hk_board_log::write_wdog(_v.logger, rec);
}

void TrakonBoardServices::write_dlck(const DlckRecord &rec)
{
    hk_board_log::write_dlck(_v.logger, rec);
}

void TrakonBoardServices::write_stak(const StakRecord &rec)
{
    hk_board_log::write_stak(_v.logger, rec);
}

void TrakonBoardServices::stop_logging()
{
    _v.logger.StopLogging();
}

void TrakonBoardServices::task_info(ExpandingString &str)
{
    _v.scheduler.task_info(str);
}

void TrakonBoardServices::retry_mount()
{
    (void)HK::FS().retry_mount();
}

void TrakonBoardServices::unmount_all()
{
    HK::FS().unmount();
}

bool TrakonBoardServices::output_is_gpio(uint8_t chan)
{
    return _v.outputs.output_is_gpio(chan);
}

uint16_t TrakonBoardServices::output_function(uint8_t chan)
{
    return _v.outputs.output_function(chan);
}

void TrakonBoardServices::rcin_timer_tick()
{
    HAL_ChibiOS::instance().board_rcin()._timer_tick();
}

/*
 * Answers the output driver's questions about the rest of the board by forwarding each call to the
 * object that owns the answer. Nothing is stored here: hal's pointers and the installed board
 * settings are looked up at the time of the call. Where one of them is missing, a default is
 * returned or the request is dropped.
 */
#include "board_port/RCOutputBoardServices.hpp"

#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/BoardSettings.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"

namespace ChibiOS {

bool RCOutputBoardServices::system_initialised()
{
    return hal.scheduler != nullptr && hal.scheduler->is_system_initialized();
}

bool RCOutputBoardServices::soft_armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

uint32_t RCOutputBoardServices::safety_mask()
{
    const BoardSettings *board = BoardSettings::installed();
    // Without board settings the mask is 0, so no output is exempt from the safety switch.
    return board == nullptr ? 0 : board->safety_mask();
}

bool RCOutputBoardServices::safety_button_handle_pressed(uint8_t presses)
{
    BoardSettings *board = BoardSettings::installed();
    // The qualified name runs the base class's rule; an unqualified call would enter this override
    // again without end.
    return board == nullptr ? RCOutputServices::safety_button_handle_pressed(presses)
                            : board->safety_button_handle_pressed(presses);
}

void RCOutputBoardServices::send_text(uint8_t severity, const char *text)
{
    // Passed as an argument, so a percent sign in the text is not read as a format.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

bool RCOutputBoardServices::in_main_thread()
{
    // With no scheduler yet, the caller counts as the main thread.
    return hal.scheduler == nullptr || hal.scheduler->in_main_thread();
}

bool RCOutputBoardServices::was_watchdog_reset()
{
    return hal.util != nullptr && hal.util->was_watchdog_reset();
}

bool RCOutputBoardServices::channel_is_gpio(uint8_t chan)
{
    return HAL_ChibiOS::instance().board_scheduler().services().output_is_gpio(chan);
}

uint16_t RCOutputBoardServices::channel_function(uint8_t chan)
{
    return HAL_ChibiOS::instance().board_scheduler().services().output_function(chan);
}

void RCOutputBoardServices::save_safety_state(uint8_t state)
{
    if (hal.util != nullptr) {
        hal.util->persistent_data.safety_state = state;
    }
}

void RCOutputBoardServices::register_timer_process(Functor<void> proc)
{
    if (hal.scheduler != nullptr) {
        hal.scheduler->register_timer_process(proc);
    }
}

bool RCOutputBoardServices::tone_alarm_init(const stm32::PWMConfig &cfg, stm32::PWMDriver *drv,
                                            uint8_t timer_channel, bool active_high)
{
    return HAL_ChibiOS::instance().board_util().tone_alarm().init(cfg, drv, timer_channel,
                                                                  active_high);
}

} // namespace ChibiOS

// ChibiOS::RCOutputBoardServices: the servo output driver's services from
// the board itself, which HAL_ChibiOS installs: start-up and armed state
// and the watchdog reset from hal, BRD_SAFETY_MASK and the safety button
// rule from the board settings (ChibiOS::BoardSettings; none: the base's),
// texts through the status-text sink, the timer thread for the safety
// update, the safety state kept in the persistent data, and a timer group
// assigned to the alarm handed to the board's buzzer, and each channel's
// output function from the vehicle (the scheduler's BoardServices).
#pragma once

#include "board_port/RCOutputServices.hpp"

namespace ChibiOS {

class RCOutputBoardServices : public RCOutputServices {
public:
    bool system_initialised() override;
    bool soft_armed() override;
    uint32_t safety_mask() override;
    bool safety_button_handle_pressed(uint8_t presses) override;
    void send_text(uint8_t severity, const char *text) override;
    bool in_main_thread() override;
    bool was_watchdog_reset() override;
    bool channel_is_gpio(uint8_t chan) override;
    uint16_t channel_function(uint8_t chan) override;
    void save_safety_state(uint8_t state) override;
    void register_timer_process(Functor<void> proc) override;
    // The timer group goes to the board's buzzer (ChibiOS::ToneAlarm).
    bool tone_alarm_init(const stm32::PWMConfig &cfg, stm32::PWMDriver *drv, uint8_t timer_channel,
                         bool active_high) override;
};

} // namespace ChibiOS

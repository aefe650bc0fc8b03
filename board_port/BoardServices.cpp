/*
 * Default services that run the board's own drivers, reached through the HAL_ChibiOS instance or,
 * for the safety state, through hal.rcout when it is set.
 */
#include "board_port/BoardServices.hpp"

#include "board_port/HAL_ChibiOS.hpp"
#include "hal/RCOutput.hpp"

namespace ChibiOS {

void BoardServices::rcout_thread()
{
    HAL_ChibiOS::instance().board_rcout().rcout_thread();
}

void BoardServices::force_safety_on()
{
    if (hal.rcout != nullptr) {
        (void)hal.rcout->force_safety_on();
    }
}

void BoardServices::analogin_timer_tick()
{
    HAL_ChibiOS::instance().board_analogin()._timer_tick();
}

} // namespace ChibiOS

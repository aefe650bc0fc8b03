/*
 * Multiplies the seam's average ESC speed by SCALING and stamps every update as a fresh reading.
 */
#include "sensors/rpm/HK_RPM_ESC_Telem.hpp"

#include "hal/HK_HAL_System.hpp"

void HK_RPM_ESC_Telem::update()
{
    _state.rate_rpm = _rpm.neighbours().esc_average_motor_rpm(uint32_t(params().esc_mask.get())) *
                      params().scaling;
    _state.signal_quality = 0.5f;
    _state.last_reading_ms = HK_HAL::millis();
}

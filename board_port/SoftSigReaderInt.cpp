/*
 * Turns timer capture interrupts into level durations: the interrupt handler queues pairs of
 * counts, and read() subtracts neighbouring counts, carrying the last one over in _last_value.
 */
#include "board_port/SoftSigReaderInt.hpp"

namespace ChibiOS {

bool SoftSigReaderInt::attach_capture_timer(stm32::ICUDriver *icup, stm32::ioline_t line)
{
    _icup = icup;
    // The handler finds this object through icup->config, so the configuration has to be a member
    // that outlives this call.
    _config =
        stm32::ICUConfig{TIMER_HZ, line, INPUT_FILTER, &SoftSigReaderInt::capture_interrupt, this};
    stm32::icuStartCapture(icup, &_config);
    return true;
}

void SoftSigReaderInt::disable()
{
    if (_icup) {
        stm32::icuStopCapture(_icup);
    }
}

void SoftSigReaderInt::capture_interrupt(stm32::ICUDriver *icup)
{
    SoftSigReaderInt *self = static_cast<SoftSigReaderInt *>(icup->config->user);
    const pulse_t pulse{stm32::icu_read_ccr(icup, 1), stm32::icu_read_ccr(icup, 2)};
    self->_sigbuf.push(pulse);
    if (stm32::icu_read_sr(icup) & (stm32::TIM_SR_CC1OF | stm32::TIM_SR_CC2OF)) {
        self->_sigbuf.push(pulse_t{0, 0});
        stm32::icu_clear_overcapture(icup);
    }
}

bool SoftSigReaderInt::read(uint32_t &widths_s0, uint32_t &widths_s1)
{
    if (_sigbuf.available() < 2) {
        return false;
    }
    pulse_t pulse;
    if (!_sigbuf.pop(pulse)) {
        return false;
    }
    // The 16-bit cast absorbs a timer wrap: from 65530 to 10 is 16 µs.
    widths_s0 = uint16_t(pulse.w0 - _last_value);
    widths_s1 = uint16_t(pulse.w1 - pulse.w0);
    _last_value = pulse.w1;
    return true;
}

} // namespace ChibiOS

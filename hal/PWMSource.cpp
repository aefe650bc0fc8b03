/*
 * Times pulses from pin edges: a rising edge stores its timestamp and the next falling edge turns
 * it into a width. That width feeds two separate results, the last value and a sum with a count,
 * and reading one leaves the other alone. Both readers take and clear their fields with interrupts
 * off, so no pulse is lost between the two steps.
 */
#include "hal/PWMSource.hpp"

#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/StatusTextSink.hpp"

namespace HK_HAL {

PWMSource::~PWMSource()
{
    if (_interrupt_attached) {
        (void)hal.gpio->detach_interrupt(uint8_t(_pin));
        _interrupt_attached = false;
    }
}

bool PWMSource::set_pin(int16_t new_pin, const char *subsystem)
{
    if (new_pin == _pin) {
        return _interrupt_attached;
    }
    if (_interrupt_attached) {
        if (hal.gpio->detach_interrupt(uint8_t(_pin))) {
            _interrupt_attached = false;
        } else {
            StatusTextSink::send(StatusTextSink::SEVERITY_WARNING,
                                 "%s: Failed to detach interrupt from %d", subsystem, int(_pin));
        }
    }
    _pin = new_pin;
    // Pin 0 counts as no pin, like the initial -1.
    if (_pin <= 0) {
        return false;
    }
    hal.gpio->pinMode(uint8_t(_pin), 0);
    _interrupt_attached = hal.gpio->attach_interrupt(
        uint8_t(_pin), GPIO::irq_handler_fn_t::bind<PWMSource, &PWMSource::irq_handler>(this),
        GPIO::INTERRUPT_BOTH);
    if (!_interrupt_attached) {
        StatusTextSink::send(StatusTextSink::SEVERITY_WARNING,
                             "%s: Failed to attach interrupt to %d", subsystem, int(_pin));
    }
    return _interrupt_attached;
}

void PWMSource::irq_handler(uint8_t, bool pin_high, uint32_t timestamp_us)
{
    if (pin_high) {
        _pulse_start_us = timestamp_us;
        return;
    }
    // Zero means no rising edge is pending, so a falling edge that comes first is ignored.
    if (_pulse_start_us == 0) {
        return;
    }
    // Unsigned subtraction survives a timestamp wrap: start 0xFFFFFFF0 and end 0x10 give 32.
    const uint32_t width_us = timestamp_us - _pulse_start_us;
    _pulse_start_us = 0;
    _irq_value_us = width_us;
    _value_sum_us += uint16_t(width_us);
    _value_count++;
}

uint16_t PWMSource::get_pwm_us()
{
    void *irq_state = hal.scheduler->disable_interrupts_save();
    const uint32_t value = _irq_value_us;
    _irq_value_us = 0;
    hal.scheduler->restore_interrupts(irq_state);
    return uint16_t(value);
}

uint16_t PWMSource::get_pwm_avg_us()
{
    void *irq_state = hal.scheduler->disable_interrupts_save();
    uint32_t value = 0;
    // Without pulses the result stays 0 and the division is skipped.
    if (_value_count != 0) {
        value = _value_sum_us / _value_count;
    }
    _value_sum_us = 0;
    _value_count = 0;
    hal.scheduler->restore_interrupts(irq_state);
    return uint16_t(value);
}

} // namespace HK_HAL

/*
 * Forwards HK_Button's board requests to the HAL, the PWM sources, an RC channel object and the
 * report hook. Where GPIO, util, the channel or the hook is absent, the call gives false, 0 or
 * null, or does nothing. The scheduler has no such fallback and must exist before
 * HK_Button::update first registers its timer.
 */
#include "io/button/ButtonBoardHAL.hpp"

#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Util.hpp"
#include "io/rc/RC_Channel.hpp"
#include "io/rc/RC_Channels.hpp"

namespace {
// Buttons act through the object of RC channel 2 (index 1).
constexpr uint8_t AUX_CHANNEL_INDEX = 1;
} // namespace

uint64_t ButtonBoardHAL::millis64()
{
    return HK_HAL::millis64();
}

bool ButtonBoardHAL::valid_pin(uint8_t pin)
{
    return hal.gpio != nullptr && hal.gpio->valid_pin(pin);
}

void ButtonBoardHAL::pin_input_pullup(uint8_t pin)
{
    if (hal.gpio != nullptr) {
        // The mode is set first, so that the write acts on an input.
        hal.gpio->pinMode(pin, 0);
        hal.gpio->write(pin, 1); // the pull-up of an input
    }
}

uint8_t ButtonBoardHAL::read_pin(uint8_t pin)
{
    return hal.gpio != nullptr ? hal.gpio->read(pin) : 0;
}

bool ButtonBoardHAL::pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch)
{
    return hal.gpio != nullptr && hal.gpio->pin_to_servo_channel(pin, servo_ch);
}

// The index is not checked; i must be below NUM_BUTTONS.
void ButtonBoardHAL::pwm_set_pin(uint8_t i, int16_t pin)
{
    (void)_pwm[i].set_pin(pin, "Button");
}

uint16_t ButtonBoardHAL::pwm_width_us(uint8_t i)
{
    return _pwm[i].get_pwm_us();
}

void ButtonBoardHAL::register_timer(Functor<void> proc)
{
    hal.scheduler->register_timer_process(proc);
}

HK_HAL::Semaphore *ButtonBoardHAL::new_semaphore()
{
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

void ButtonBoardHAL::run_aux_function(int16_t function, bool high)
{
    // Looked up on each call, so a channel object created later is still found.
    RC_Channel *c = RC_Channels::rc_channel(AUX_CHANNEL_INDEX);
    if (c != nullptr) {
        (void)c->run_aux_function(uint16_t(function),
                                  high ? RC_Channel::AuxSwitchPos::HIGH
                                       : RC_Channel::AuxSwitchPos::LOW,
                                  RC_Channel::AuxFuncTriggerSource::BUTTON);
    }
}

void ButtonBoardHAL::send_button_change(uint32_t boot_ms, uint32_t last_change_ms, uint8_t state)
{
    if (_report != nullptr) {
        _report(boot_ms, last_change_ms, state);
    }
}

/*
 * Turns the mean pulse width on a GPIO pin into a distance at each update, and switches the
 * sensor's power pin by terrain height. The power decision comes before the reading, so a pass
 * that finds the sensor should be off ends before any pulse is read.
 */
#include "sensors/rangefinder/HK_RangeFinder_PWM.hpp"

#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"

HK_RangeFinder_PWM::HK_RangeFinder_PWM(RangeFinder::RangeFinder_State &state,
                                       HK_RangeFinder_Params &params, const float &terrain_height_m)
    : HK_RangeFinder_Backend(state, params), _terrain_height_m(terrain_height_m)
{
    // Replaces the table default of 3.0, which is meant for analog volts, so that 1000 µs reads as
    // 1 m.
    params.scaling.set_default(1.0f);
}

bool HK_RangeFinder_PWM::out_of_power_range() const
{
    const int16_t range_m = _params.powersave_range.get();
    return range_m > 0 && _terrain_height_m > float(range_m);
}

void HK_RangeFinder_PWM::update()
{
    HK_HAL::GPIO *gpio = hal.gpio;
    if (gpio == nullptr) {
        return; // no pins on this board
    }
    const int8_t stop_pin = _params.stop_pin.get();
    if (stop_pin != _stop_pin) {
        _stop_pin = stop_pin;
        if (_stop_pin >= 0) {
            gpio->pinMode(uint8_t(_stop_pin), 1);
        }
    }
    if (!_pwm.set_pin(_params.pin.get(), "RangeFinder_PWM")) {
        return;
    }
    if (_stop_pin >= 0) {
        const bool off = out_of_power_range();
        // Only the change to off writes the pin and clears the reading; later passes leave both
        // alone.
        if (off && !_powered_off) {
            gpio->write(uint8_t(_stop_pin), 0);
            _powered_off = true;
            _state.distance_m = 0.0f;
            _state.voltage_mv = 0;
            set_status(RangeFinder::Status::NoData);
        }
        if (off) {
            return;
        }
        if (_powered_off) {
            gpio->write(uint8_t(_stop_pin), 1);
            _powered_off = false;
        }
    }
    const uint32_t now_ms = HK_HAL::millis();
    const uint16_t mean_us = _pwm.get_pwm_avg_us();
    if (mean_us != 0) {
        // With SCALING 1.0 and OFFSET 20, a mean of 2500 µs gives 2.5 + 0.2 = 2.7 m.
        _state.distance_m =
            float(mean_us) * 0.001f * _params.scaling.get() + _params.offset.get() * 0.01f;
        _state.last_reading_ms = now_ms;
        update_status();
    } else if (now_ms - _state.last_reading_ms > TIMEOUT_MS) {
        set_status(RangeFinder::Status::NoData);
    }
}

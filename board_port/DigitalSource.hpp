// ChibiOS::DigitalSource: one of the board's numbered pins as an object
// (GPIO::channel()); every call goes to the GPIO driver with the pin's
// number, so the usable-pin rules apply unchanged.
#pragma once

#include "hal/DigitalSource.hpp"
#include "hal/GPIO.hpp"

namespace ChibiOS {

class DigitalSource : public HK_HAL::DigitalSource {
public:
    // gpio borrowed; outlives the source.
    DigitalSource(HK_HAL::GPIO &gpio, uint8_t pin) : _gpio(gpio), _pin(pin) {}

    void mode(uint8_t output) override { _gpio.pinMode(_pin, output); }
    uint8_t read() override { return _gpio.read(_pin); }
    void write(uint8_t value) override { _gpio.write(_pin, value); }
    void toggle() override { _gpio.toggle(_pin); }

private:
    HK_HAL::GPIO &_gpio;
    uint8_t _pin;
};

} // namespace ChibiOS

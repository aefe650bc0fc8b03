#pragma once
// HK_HAL::DigitalSource: one GPIO pin as an object, handed out by
// GPIO::channel() for code that keeps a pin rather than its number.

#include <cstdint>

namespace HK_HAL {

class DigitalSource {
public:
    virtual ~DigitalSource() = default;
    // Sets the pin to input (0) or output (1).
    virtual void mode(uint8_t output) = 0;
    virtual uint8_t read() = 0;
    virtual void write(uint8_t value) = 0;
    virtual void toggle() = 0;
};

} // namespace HK_HAL

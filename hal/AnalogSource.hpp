#pragma once
// HK_HAL::AnalogSource: one analog input pin, sampled by the board in the
// background. Values are raw ADC counts or volts.

#include <cstdint>

namespace HK_HAL {

class AnalogSource {
public:
    virtual ~AnalogSource() = default;
    // Raw counts: average since the last call, and latest sample.
    virtual float read_average() = 0;
    virtual float read_latest() = 0;
    // Moves the source to another pin; false when the pin is invalid.
    virtual bool set_pin(uint8_t p) = 0;
    // Volts: average, latest, and average relative to the board's supply.
    virtual float voltage_average() = 0;
    virtual float voltage_latest() = 0;
    virtual float voltage_average_ratiometric() = 0;
};

} // namespace HK_HAL

#pragma once
// HK_HAL::AnalogIn: the board's analog inputs and supply monitoring.
// Battery monitors, rangefinders and airspeed sensors take an
// AnalogSource per pin at start-up; the board samples them on its timer
// thread.

#include "hal/AnalogSource.hpp"

#include <cstdint>

namespace HK_HAL {

class AnalogIn {
public:
    virtual ~AnalogIn() = default;

    virtual void init() = 0;
    // A new source for pin n, or null when out of sources.
    virtual AnalogSource *channel(int16_t n) = 0;
    // Board supply and servo rail, volts.
    virtual float board_voltage() = 0;
    virtual float servorail_voltage() = 0;
    // Power status bits now, and ORed since start.
    virtual uint16_t power_status_flags() = 0;
    virtual uint16_t accumulated_power_status_flags() const = 0;
};

} // namespace HK_HAL

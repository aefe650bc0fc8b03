/*
 * Converts an averaged pin voltage to a distance on every update. The constructor takes the
 * channel, update() reads it and stores voltage, distance and time in the shared state, and
 * distance_for_voltage() does the arithmetic without touching that state.
 */
#include "sensors/rangefinder/HK_RangeFinder_analog.hpp"

#include "hal/AnalogIn.hpp"
#include "hal/AnalogSource.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cmath>

namespace {
enum Function : int8_t { LINEAR = 0, INVERTED = 1, HYPERBOLA = 2 };
} // namespace

HK_RangeFinder_analog::HK_RangeFinder_analog(RangeFinder::RangeFinder_State &state,
                                             HK_RangeFinder_Params &params)
    : HK_RangeFinder_Backend(state, params)
{
    if (hal.analogin != nullptr) {
        _source = hal.analogin->channel(params.pin.get());
    }
}

float HK_RangeFinder_analog::distance_for_voltage(float v) const
{
    const float scaling = _params.scaling.get();
    const float offset = _params.offset.get();
    float d = 0.0f;
    switch (_params.function.get()) {
    case LINEAR:
        d = (v - offset) * scaling;
        break;
    case INVERTED:
        d = (offset - v) * scaling;
        break;
    case HYPERBOLA:
        // Tested before the division, so a voltage equal to OFFSET never divides by zero. With
        // SCALING 12 and OFFSET 0.5, 2.9 V gives 12 / 2.4 = 5 m.
        if (v <= offset) {
            d = 0.0f;
        } else {
            d = scaling / (v - offset);
            const float max_m = float(_params.max_distance_cm.get()) * 0.01f;
            d = d > max_m ? max_m : d;
        }
        break;
    default:
        break;
    }
    // Non-finite settings or voltages read as 0, like a negative result.
    return std::isfinite(d) && d > 0.0f ? d : 0.0f;
}

void HK_RangeFinder_analog::update()
{
    float v = 0.0f;
    // The pin is set again each time, so a changed PIN takes effect without a restart. The sign
    // test precedes the cast, which would turn -1 into 255.
    if (_source != nullptr && _params.pin.get() >= 0 &&
        _source->set_pin(uint8_t(_params.pin.get()))) {
        v = _params.ratiometric.get() != 0 ? _source->voltage_average_ratiometric()
                                           : _source->voltage_average();
    }
    const float mv = v * 1000.0f;
    // Limited before the cast, because converting a float outside the uint16_t range is undefined.
    _state.voltage_mv = mv <= 0.0f || !std::isfinite(mv) ? 0
                        : mv >= 65535.0f                 ? 65535
                                                         : uint16_t(mv);
    _state.distance_m = distance_for_voltage(v);
    _state.last_reading_ms = HK_HAL::millis();
    update_status();
}

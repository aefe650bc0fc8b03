/*
 * Keeps each pin's voltage beside its ready-made ADC count, both indexed by slot().
 */
#include "sim/board/AnalogPins.hpp"

#include <cmath>

namespace sim {

AnalogPins::AnalogPins()
{
    stm32::attach_adc_hardware(this);
}

AnalogPins::~AnalogPins()
{
    stm32::attach_adc_hardware(nullptr);
}

int AnalogPins::slot(uint8_t channel)
{
    static const uint8_t CHANNELS[4] = {10, 11, 12, 15};
    for (int i = 0; i < 4; i++) {
        if (CHANNELS[i] == channel) {
            return i;
        }
    }
    return -1;
}

bool AnalogPins::set_voltage(uint8_t channel, double volts)
{
    const int i = slot(channel);
    if (i < 0) {
        return false;
    }
    // Stored unclamped, so voltage() returns what was set even where the count saturates.
    _volts[i] = volts;
    // 1.65 V gives 2048; 3.3 V gives 4096, one past the 12-bit range, so it is clamped to 4095.
    const long counts = std::lround(volts / 3.3 * 4096.0);
    _counts[i] = stm32::adcsample_t(counts < 0 ? 0 : (counts > 4095 ? 4095 : counts));
    return true;
}

double AnalogPins::voltage(uint8_t channel) const
{
    const int i = slot(channel);
    return i < 0 ? 0.0 : _volts[i];
}

stm32::adcsample_t AnalogPins::sample(uint8_t channel)
{
    const int i = slot(channel);
    return i < 0 ? 0 : _counts[i];
}

} // namespace sim

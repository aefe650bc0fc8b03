// Host stand-in for ADC1: the conversions of platform/stm32/Adc.hpp read
// the AdcHardware attached here, normally the simulator's analog pins
// (sim/board/AnalogPins.hpp).
#pragma once

#include "platform/stm32/Adc.hpp"

namespace stm32 {

class AdcHardware {
public:
    // One conversion of channel: 0-4095.
    virtual adcsample_t sample(uint8_t channel) = 0;

protected:
    ~AdcHardware() = default;
};

void attach_adc_hardware(AdcHardware *hw);
// µs one pass over the buffer takes: depth x channels conversions of
// (sample_cycles + 12) clocks at the 21 MHz ADC clock, at least 1.
uint32_t adc_buffer_time_us(const ADCConversionGroup &grp, uint32_t depth);

} // namespace stm32

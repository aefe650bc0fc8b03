// The voltages on the simulated board's analog pins PC0, PC1, PC2 and PC5
// (ADC1 channels 10, 11, 12, 15: the battery voltage and current inputs),
// as ADC1 converts them: 12-bit counts over 0-3.3 V, rounded, clamped to
// 0-4095. Other channels read 0.
//
// Construction attaches the pins as the board's ADC input; destruction
// detaches them. set_voltage() may be called at any time; the next
// conversion sees it.
#pragma once

#include "platform/stm32/host/AdcHardware.hpp"

namespace sim {

class AnalogPins : public stm32::AdcHardware {
public:
    AnalogPins();
    ~AnalogPins();
    AnalogPins(const AnalogPins &) = delete;
    AnalogPins &operator=(const AnalogPins &) = delete;

    // channel 10, 11, 12 or 15; false for any other.
    bool set_voltage(uint8_t channel, double volts);
    double voltage(uint8_t channel) const;

    stm32::adcsample_t sample(uint8_t channel) override;

private:
    static int slot(uint8_t channel);
    double _volts[4] = {};
    // The conversion of each voltage, worked out when it is set: the ADC
    // converts every channel thousands of times a simulated second.
    stm32::adcsample_t _counts[4] = {};
};

} // namespace sim

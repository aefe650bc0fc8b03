// The vehicle's view of its outputs with CAN actuators on the bus: an
// output a CAN ESC or servo drives reads as the pulse that peer is
// commanded with; every other output reads as the board's pin.
//
// A peer claims an output with drive() (0 µs: the peer is stopped, and
// the output reads as no pulses) and gives it back with release(). The
// physics reads pulse_width_us() once a step.
#pragma once

#include "sim/world/ActuatorInput.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace sim {

class CanActuators final : public ActuatorInput {
public:
    explicit CanActuators(const ActuatorInput &pins);

    // Output channel (0-based) reads pulse_us from now on.
    void drive(uint8_t channel, uint16_t pulse_us);
    void release(uint8_t channel);
    bool driven(uint8_t channel) const;

    uint16_t pulse_width_us(uint8_t channel) const override;
    bool motor_duty(uint8_t channel, double &duty) const override;
    int pad_level(uint8_t gpio) const override;

    // The 0-based output whose SERVOn_FUNCTION in params ("NAME VALUE"
    // lines; the last line of a name wins) is function; -1 when none.
    static int output_of_function(const std::string &params, int function);
    // The value of parameter name in params (the last line of the name
    // wins); fallback when no line names it or its value is no number.
    static double param_value(const std::string &params, const char *name, double fallback);

private:
    const ActuatorInput &_pins;
    std::atomic<int32_t> _pulse_us[NUM_CHANNELS]; // -1: the pin's own
};

} // namespace sim

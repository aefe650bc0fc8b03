// What the simulated vehicle sees of the board's outputs: the pulse width
// on each output pin, as a servo or ESC wired to that pin would measure it.
//
// The board's output driver in the simulator implements this (a pulse
// observer watching the simulated timers); tests use a fake that returns
// set values. The vehicle models read it once per physics step and never
// write to it.
#pragma once

#include <cstdint>

namespace sim {

class ActuatorInput {
public:
    // Output pins of the board, numbered 0..NUM_CHANNELS-1 (pin 0 is the
    // output the firmware calls SERVO1).
    static constexpr uint8_t NUM_CHANNELS = 16;

    virtual ~ActuatorInput() = default;

    // The width of the last complete pulse on the pin, in microseconds, or 0
    // when the pin gives no pulses (disabled, idle or a pin number of
    // NUM_CHANNELS or more). Called from the physics step; must not block.
    virtual uint16_t pulse_width_us(uint8_t channel) const = 0;

    // A brushed motor driver's view of the pin: true when it carries
    // continuous PWM faster than any servo rate (a period below
    // MOTOR_PWM_MAX_PERIOD_US), with duty its high fraction 0..1. Default:
    // never.
    static constexpr double MOTOR_PWM_MAX_PERIOD_US = 1000.0;
    virtual bool motor_duty(uint8_t channel, double &duty) const
    {
        (void)channel;
        (void)duty;
        return false;
    }

    // The level (0 or 1) the firmware drives on the pad of GPIO number
    // gpio (the firmware's numbering: 0, 50-57 the output pins, 58), or -1
    // when that pad is not an output or has no such number. Default: -1.
    virtual int pad_level(uint8_t gpio) const
    {
        (void)gpio;
        return -1;
    }
};

// An output with nothing driving it: every pin reads 0 (no pulses). The
// simulator uses it until the board's output driver is attached.
class NoActuators final : public ActuatorInput {
public:
    uint16_t pulse_width_us(uint8_t) const override { return 0; }
};

} // namespace sim

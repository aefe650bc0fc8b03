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
};

// An output with nothing driving it: every pin reads 0 (no pulses). The
// simulator uses it until the board's output driver is attached.
class NoActuators final : public ActuatorInput {
public:
    uint16_t pulse_width_us(uint8_t) const override { return 0; }
};

} // namespace sim

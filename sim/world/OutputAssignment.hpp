// Which output pin carries which output function on the simulated vehicle:
// where the steering servo, the ESCs and the sail winch are plugged in.
//
// The defaults per frame follow the firmware's default output functions
// (steering on SERVO1, throttle on SERVO3) and, where the firmware has no
// default, the usual wiring: left and right throttle on SERVO1 and SERVO3,
// omni motors 1..4 on SERVO1..4, the mainsail winch on SERVO4. A vehicle
// with a different wiring gets its own assignment through assign().
#pragma once

#include "sim/SimOptions.hpp"

#include <cstdint>

namespace sim {

// Output function numbers, as the firmware numbers them.
enum class OutputFunction : int16_t {
    STEERING = 26,
    MOTOR1 = 33,
    MOTOR2 = 34,
    MOTOR3 = 35,
    MOTOR4 = 36,
    THROTTLE = 70,
    THROTTLE_LEFT = 73,
    THROTTLE_RIGHT = 74,
    MAINSAIL = 89,
};

class OutputAssignment {
public:
    static constexpr int8_t NONE = -1; // function wired to no pin

    // An assignment with nothing wired.
    OutputAssignment();

    // The default wiring of the frame (table in OutputAssignment.cpp).
    static OutputAssignment defaults_for(Frame frame);

    // Wires function to pin channel (0-based), replacing an earlier pin of
    // the same function; NONE unwires it. Returns false, changing nothing,
    // for a pin number outside 0..ActuatorInput::NUM_CHANNELS-1 or a
    // function this simulator does not model.
    [[nodiscard]] bool assign(OutputFunction function, int8_t channel);

    // The pin carrying function, or NONE.
    int8_t channel(OutputFunction function) const;

    // The GPIO whose level sets the direction of a brushed motor driver on
    // function's pin (high = reverse), or NONE: GPIO 58 for throttle and
    // left throttle, GPIO 0 for right throttle, on every frame.
    static int16_t direction_gpio(OutputFunction function);

private:
    static constexpr unsigned NUM_FUNCTIONS = 9;
    static int index_of(OutputFunction function);

    int8_t _channel[NUM_FUNCTIONS];
};

} // namespace sim

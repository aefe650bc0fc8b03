/*
 * Maps output functions to pins through a small array, _channel, whose slots follow the order of
 * FUNCTIONS. index_of() translates a function into its slot, and the default wiring, assign() and
 * channel() all go through it. A new assignment starts unwired; defaults_for() then fills in the
 * slots its frame lists, and assign() can change them later. Direction GPIOs are separate and do
 * not depend on the wiring.
 */
#include "sim/world/OutputAssignment.hpp"

#include "sim/world/ActuatorInput.hpp"

namespace sim {

namespace {

// Every function the vehicle models read, in the order of _channel[].
constexpr OutputFunction FUNCTIONS[] = {
    OutputFunction::STEERING,      OutputFunction::MOTOR1,         OutputFunction::MOTOR2,
    OutputFunction::MOTOR3,        OutputFunction::MOTOR4,         OutputFunction::THROTTLE,
    OutputFunction::THROTTLE_LEFT, OutputFunction::THROTTLE_RIGHT, OutputFunction::MAINSAIL,
};

// A function and the pin that carries it by default.
struct Wiring {
    OutputFunction function;
    int8_t channel; // 0-based pin: 0 is SERVO1
};

// count tells how many wires are real. The rest are zero-filled, and channel 0 is a valid pin, so
// a loop must stop at count.
struct FrameWiring {
    Frame frame;
    Wiring wires[4];
    unsigned count;
};

// Default wiring of each frame.
const FrameWiring DEFAULTS[] = {
    {Frame::ROVER, {{OutputFunction::STEERING, 0}, {OutputFunction::THROTTLE, 2}}, 2},
    {Frame::SKID, {{OutputFunction::THROTTLE_LEFT, 0}, {OutputFunction::THROTTLE_RIGHT, 2}}, 2},
    {Frame::OMNI,
     {{OutputFunction::MOTOR1, 0},
      {OutputFunction::MOTOR2, 1},
      {OutputFunction::MOTOR3, 2},
      {OutputFunction::MOTOR4, 3}},
     4},
    {Frame::BOAT, {{OutputFunction::STEERING, 0}, {OutputFunction::THROTTLE, 2}}, 2},
    {Frame::SAILBOAT,
     {{OutputFunction::STEERING, 0}, {OutputFunction::THROTTLE, 2}, {OutputFunction::MAINSAIL, 3}},
     3},
    {Frame::BALANCEBOT,
     {{OutputFunction::THROTTLE_LEFT, 0}, {OutputFunction::THROTTLE_RIGHT, 2}},
     2},
};

} // namespace

// The literal must match NUM_FUNCTIONS, which is private to the class: index_of() loops to that
// number, and _channel has that many slots.
static_assert(sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0]) == 9, "one slot per function");

OutputAssignment::OutputAssignment()
{
    // Zero would mean SERVO1, so every slot needs NONE explicitly.
    for (int8_t &c : _channel) {
        c = NONE;
    }
}

// Linear search giving the slot in _channel, for example 5 for THROTTLE, or -1 for a function not
// in the table.
int OutputAssignment::index_of(OutputFunction function)
{
    for (unsigned i = 0; i < NUM_FUNCTIONS; i++) {
        if (FUNCTIONS[i] == function) {
            return int(i);
        }
    }
    return -1;
}

OutputAssignment OutputAssignment::defaults_for(Frame frame)
{
    OutputAssignment a;
    // A frame without a row in DEFAULTS comes back with nothing wired.
    for (const FrameWiring &fw : DEFAULTS) {
        if (fw.frame != frame) {
            continue;
        }
        for (unsigned i = 0; i < fw.count; i++) {
            // The index is used unchecked, so each function named in DEFAULTS must also appear in
            // FUNCTIONS. For SAILBOAT this sets slot 0 to pin 0, slot 5 to pin 2 and slot 8 to pin
            // 3.
            a._channel[index_of(fw.wires[i].function)] = fw.wires[i].channel;
        }
    }
    return a;
}

bool OutputAssignment::assign(OutputFunction function, int8_t channel)
{
    const int i = index_of(function);
    // NONE is -1 and passes the lower bound, which is how a function gets unwired. All checks come
    // before the write, so a refused call leaves the old pin in place.
    if (i < 0 || channel < NONE || channel >= int8_t(ActuatorInput::NUM_CHANNELS)) {
        return false;
    }
    _channel[i] = channel;
    return true;
}

int8_t OutputAssignment::channel(OutputFunction function) const
{
    const int i = index_of(function);
    // A function outside the table and one that is merely unwired both read as NONE; callers
    // cannot tell them apart here.
    return i < 0 ? NONE : _channel[i];
}

int16_t OutputAssignment::direction_gpio(OutputFunction function)
{
    // Single throttle and left throttle share a GPIO. Steering, MOTOR1 to MOTOR4 and the mainsail
    // fall to the default and have no direction pin.
    switch (function) {
    case OutputFunction::THROTTLE:
    case OutputFunction::THROTTLE_LEFT:
        return 58;
    case OutputFunction::THROTTLE_RIGHT:
        return 0;
    default:
        return NONE;
    }
}

} // namespace sim

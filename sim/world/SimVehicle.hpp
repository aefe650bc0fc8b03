// The simulated vehicle of a halvark-sim run: the World around the model
// that --frame selects, at --home, stepped at 1 kHz on the kernel's
// virtual clock.
//
// main() builds it before the kernel runs and calls start() from the
// kernel's main thread. The actuator pulses come from the board's output
// driver once it exists; until then from an ActuatorInput that gives none.
#pragma once

#include "sim/world/ActuatorInput.hpp"
#include "sim/board/KernelClock.hpp"
#include "sim/world/PhysicsStepper.hpp"
#include "sim/SimOptions.hpp"
#include "sim/world/World.hpp"

namespace sim {

class SimVehicle {
public:
    // actuators is borrowed and must outlive the vehicle.
    SimVehicle(const SimOptions &opts, const ActuatorInput &actuators);

    // Starts the physics events. Kernel context, once per kernel run;
    // returns false when they are already running.
    [[nodiscard]] bool start() { return _stepper.start(); }

    World &world() { return _world; }
    const World &world() const { return _world; }
    uint64_t steps() const { return _stepper.steps(); }

private:
    World _world;
    KernelClock _clock;
    PhysicsStepper _stepper;
};

} // namespace sim

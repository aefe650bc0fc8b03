// WorldFaults: the "world" faults of --fault (collision, wheel slip,
// water current, wind) applied to the World at their times: each starts at
// its @T and, with +D, ends D seconds later (a collision cleared, the slip,
// current or wind back to none). Deterministic: the kernel's events run at
// their virtual times.
//
// start() is called once from kernel context after the physics started;
// the World is borrowed and outlives the run.
#pragma once

#include "sim/devices/DeviceFault.hpp"
#include "sim/world/World.hpp"

#include <vector>

namespace sim {

class WorldFaults {
public:
    // Keeps the world faults of faults (the others are the devices').
    explicit WorldFaults(const std::vector<DeviceFault> &faults);

    // Schedules each fault's start and end on the kernel's clock.
    void start(World &world);
    // Applies one fault, on or off, at once (the events' body; tests call
    // it directly).
    static void apply(World &world, const DeviceFault &fault, bool on);

    size_t count() const { return _faults.size(); }

private:
    std::vector<DeviceFault> _faults;
};

} // namespace sim

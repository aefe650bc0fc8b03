// Runs the World's physics as a fixed-rate event on the board's virtual
// clock, so that the firmware and the physics advance on one time line
// and a run is deterministic.
//
// VirtualClockPort is what the stepper needs of the simulated kernel: the
// current virtual time and a one-shot event queue. The simulated kernel
// implements it over its peripheral events; tests use a fake queue. The
// stepper schedules its first event one period after start(), steps the
// World by exactly one period in each event and schedules the next one at
// the previous event's due time plus the period, so late delivery never
// drifts the rate.
#pragma once

#include "sim/world/World.hpp"

#include <cstdint>

namespace sim {

class VirtualClockPort {
public:
    using Callback = void (*)(void *context, uint64_t due_us);

    virtual ~VirtualClockPort() = default;

    // Virtual time in microseconds since the simulated board started.
    virtual uint64_t now_us() const = 0;

    // Arranges one call of callback(context, due_us) at virtual time due_us
    // (at once, in time order, when due_us has passed). context is
    // borrowed. Returns false when the event cannot be queued.
    [[nodiscard]] virtual bool schedule_at_us(uint64_t due_us, Callback callback,
                                              void *context) = 0;
};

class PhysicsStepper {
public:
    static constexpr uint32_t DEFAULT_PERIOD_US = 1000; // 1 kHz

    // world and clock are borrowed and must outlive the stepper; the
    // stepper must outlive its last queued event (after stop(), let the
    // clock deliver it). period_us must be 1..World::MAX_STEP_S in µs
    // (asserted).
    PhysicsStepper(World &world, VirtualClockPort &clock, uint32_t period_us = DEFAULT_PERIOD_US);

    // Queues the first step, one period from now (or, after a stop() whose
    // event is still queued, resumes with that event). Returns false when
    // already running or when the clock refuses the event.
    [[nodiscard]] bool start();

    // Stops after the event in flight (the next one does nothing).
    void stop() { _running = false; }

    bool running() const { return _running; }
    uint64_t steps() const { return _steps; }
    // Events the clock refused to queue (the stepper stops at the first).
    uint32_t schedule_failures() const { return _schedule_failures; }

private:
    static void on_event(void *context, uint64_t due_us);
    bool schedule(uint64_t due_us);

    World &_world;
    VirtualClockPort &_clock;
    const uint32_t _period_us;
    bool _running = false;
    bool _pending = false; // an event of ours is queued on the clock
    uint64_t _steps = 0;
    uint32_t _schedule_failures = 0;
};

} // namespace sim

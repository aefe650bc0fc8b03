#include "sim/world/PhysicsStepper.hpp"

#include <cassert>

namespace sim {

PhysicsStepper::PhysicsStepper(World &world, VirtualClockPort &clock, uint32_t period_us)
    : _world(world), _clock(clock), _period_us(period_us)
{
    assert(period_us >= 1 && double(period_us) * 1e-6 <= World::MAX_STEP_S);
}

bool PhysicsStepper::schedule(uint64_t due_us)
{
    if (_clock.schedule_at_us(due_us, &PhysicsStepper::on_event, this)) {
        _pending = true;
        return true;
    }
    _schedule_failures++;
    _running = false;
    return false;
}

bool PhysicsStepper::start()
{
    if (_running) {
        return false;
    }
    _running = true;
    // After a stop() whose event has not come yet, that event carries on
    // the chain: a second one would double the rate.
    return _pending || schedule(_clock.now_us() + _period_us);
}

void PhysicsStepper::on_event(void *context, uint64_t due_us)
{
    PhysicsStepper &self = *static_cast<PhysicsStepper *>(context);
    self._pending = false;
    if (!self._running) {
        return;
    }
    // The period is within World::MAX_STEP_S (checked at construction).
    (void)self._world.step(double(self._period_us) * 1e-6);
    self._steps++;
    (void)self.schedule(due_us + self._period_us);
}

} // namespace sim

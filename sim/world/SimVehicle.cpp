/*
 * Builds the world from the run's options, with the vehicle model its frame selects, and ties it
 * to a stepper that stays idle until start().
 */
#include "sim/world/SimVehicle.hpp"

#include "sim/world/VehicleFactory.hpp"

namespace sim {

namespace {

WorldConfig config_from(const SimOptions &opts)
{
    WorldConfig c;
    c.home = opts.home;
    return c;
}

} // namespace

// _stepper is given _world and _clock, so both must stay declared before it.
SimVehicle::SimVehicle(const SimOptions &opts, const ActuatorInput &actuators)
    : _world(config_from(opts), make_vehicle_model(opts.frame), actuators),
      _stepper(_world, _clock, PhysicsStepper::DEFAULT_PERIOD_US)
{
    if (opts.has_lift) {
        // Checked when the options were parsed.
        (void)_world.set_altitude_offset(opts.lift_offset_m, opts.lift_rate_m_s, opts.lift_start_s);
    }
}

} // namespace sim

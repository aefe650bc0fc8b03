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

SimVehicle::SimVehicle(const SimOptions &opts, const ActuatorInput &actuators)
    : _world(config_from(opts), make_vehicle_model(opts.frame), actuators),
      _stepper(_world, _clock, PhysicsStepper::DEFAULT_PERIOD_US)
{
}

} // namespace sim

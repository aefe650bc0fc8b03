/*
 * Each step reads the rudder and throttle, lags the thrust behind its target and hands both to the
 * hull, then works out the motor current from the same step's throttle and thrust. The rudder
 * command and the thrust carry over from step to step.
 */
#include "sim/world/BoatModel.hpp"

#include "sim/world/GroundContact.hpp"

namespace sim {

BoatModel::BoatModel(const OutputAssignment &wiring) : BoatModel(Params{}, ActuatorReader(wiring))
{
}

BoatModel::BoatModel(const Params &params, const ActuatorReader &reader)
    : _params(params), _reader(reader), _hull(params.hull)
{
}

const char *BoatModel::description() const
{
    return "boat (rudder and throttle)";
}

double BoatModel::top_speed_m_s() const
{
    return _hull.steady_speed_m_s(_params.max_thrust_m_s2);
}

void BoatModel::step(const ModelInput &in, double dt_s, ModelOutput &out)
{
    // Feeding the previous command back in as last is what holds the rudder when the pulse is
    // lost.
    _rudder_cmd = _reader.servo(*in.actuators, OutputFunction::STEERING, _rudder_cmd);
    const double throttle = _reader.esc(*in.actuators, OutputFunction::THROTTLE);
    const double target =
        throttle * _params.max_thrust_m_s2 * (throttle < 0.0 ? _params.reverse_fraction : 1.0);
    _thrust_m_s2 = GroundContact::motor_lag(_thrust_m_s2, target, _params.motor_tau_s, dt_s);
    _hull.step(in, _rudder_cmd, _thrust_m_s2, Vec3{}, dt_s, out);
    // The propeller's speed follows its thrust (reverse thrust is weaker
    // for the same speed).
    const double full =
        _params.max_thrust_m_s2 * (_thrust_m_s2 < 0.0 ? _params.reverse_fraction : 1.0);
    // The sign of the lagged thrust, not of the throttle, picks full, so the ratio stays right
    // while the motor is still reversing. With the defaults, -0.45 against 0.9 gives -0.5.
    const double speed = full > 0.0 ? _thrust_m_s2 / full : 0.0;
    out.motor_current_a = GroundContact::motor_current_a(throttle, speed, _params.motor);
}

} // namespace sim

/*
 * Advances a steered, single-throttle ground vehicle by one time step. Each step reads the
 * commands, moves the servo angle and wheel speed towards them, then derives yaw rate and
 * acceleration from those new values and the body velocity passed in. Command, angle and wheel
 * speed carry over between calls, so a result depends on the steps before it.
 */
#include "sim/world/RoverModel.hpp"

#include "sim/world/GroundContact.hpp"
#include "sim/SimConstants.hpp"

#include <cmath>

namespace sim {

RoverModel::RoverModel(const OutputAssignment &wiring)
    : RoverModel(Params{}, ActuatorReader(wiring))
{
}

RoverModel::RoverModel(const Params &params, const ActuatorReader &reader)
    : _params(params), _reader(reader)
{
}

const char *RoverModel::description() const
{
    return "wheeled rover (steering servo and throttle)";
}

double RoverModel::turning_radius_m(double steer_rad) const
{
    // Left and right give the same radius, and zero steering divides by zero to give infinity, a
    // straight line. By default full lock gives 0.33 / tan(0.5236), about 0.57 m.
    return _params.wheelbase_m / std::tan(std::fabs(steer_rad));
}

double RoverModel::top_speed_m_s() const
{
    // Holding speed against rolling resistance takes a constant wheel slip: 0.02 x 0.02 x 9.81,
    // about 0.004 m/s by default.
    return _params.max_wheel_speed_m_s -
           _params.tyre_tau_s * _params.rolling_resistance * GRAVITY_M_S2;
}

void RoverModel::step(const ModelInput &in, double dt_s, ModelOutput &out)
{
    const ActuatorInput &act = *in.actuators;
    _steer_cmd = _reader.servo(act, OutputFunction::STEERING, _steer_cmd);
    const double throttle = _reader.esc(act, OutputFunction::THROTTLE);

    _steer_rad = GroundContact::slew(_steer_rad, _steer_cmd * _params.max_steer_rad,
                                     _params.steer_rate_rad_s, dt_s);
    _wheel_m_s = GroundContact::motor_lag(_wheel_m_s, throttle * _params.max_wheel_speed_m_s,
                                          _params.motor_tau_s, dt_s);

    const Vec3 &v = in.velocity_hf_m_s;
    // Uses the body's forward speed, not the wheels', so spinning wheels on a standing rover give
    // no yaw, and rolling backwards reverses the turn.
    const double kinematic_rate = v.x * std::tan(_steer_rad) / _params.wheelbase_m;
    out.yaw_rate_rad_s = GroundContact::grip_limited_yaw_rate(kinematic_rate, v.length_xy(),
                                                              _params.grip_mu, in.traction);
    out.accel_hf_m_s2 =
        GroundContact::tyre_accel({_wheel_m_s, 0.0, 0.0}, v, out.yaw_rate_rad_s, _params.tyre_tau_s,
                                  _params.grip_mu, in.traction) +
        GroundContact::rolling_resistance(v, _params.rolling_resistance, dt_s);
    out.wheel_speed_m_s[0] = _wheel_m_s;
    out.wheel_speed_m_s[1] = _wheel_m_s;
    out.motor_current_a = GroundContact::motor_current_a(
        throttle, _wheel_m_s / _params.max_wheel_speed_m_s, _params.motor);
}

} // namespace sim

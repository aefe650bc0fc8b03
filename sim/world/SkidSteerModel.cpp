/*
 * Turns two side throttles into the motion of a vehicle without steering. Each step advances
 * _drive first, because the yaw rate, mean speed, side speeds and current are all read from it
 * afterwards. _drive receives its speed limit, lag and track width once, at construction.
 */
#include "sim/world/SkidSteerModel.hpp"

#include "sim/world/GroundContact.hpp"

#include <algorithm>

namespace sim {

SkidSteerModel::SkidSteerModel(const OutputAssignment &wiring)
    : SkidSteerModel(Params{}, ActuatorReader(wiring))
{
}

SkidSteerModel::SkidSteerModel(const Params &params, const ActuatorReader &reader)
    : _params(params), _reader(reader),
      _drive(params.max_wheel_speed_m_s, params.motor_tau_s, params.track_width_m)
{
}

const char *SkidSteerModel::description() const
{
    return "skid-steered vehicle (left and right throttles)";
}

double SkidSteerModel::spin_rate_rad_s(double side_speed_m_s) const
{
    // With the default track and efficiency, sides at +1.5 and -1.5 m/s give 2 x 1.5 / 0.30 x 0.9
    // = 9 rad/s.
    return 2.0 * side_speed_m_s / _params.track_width_m * _params.turn_efficiency;
}

void SkidSteerModel::step(const ModelInput &in, double dt_s, ModelOutput &out)
{
    _drive.step(_reader, *in.actuators, dt_s);

    const Vec3 &v = in.velocity_hf_m_s;
    // Traction multiplies the yaw rate below, so a value above 1 would amplify the turn and a
    // negative one reverse it.
    const double traction = std::clamp(in.traction, 0.0, 1.0);
    const double kinematic_rate =
        _drive.kinematic_yaw_rate_rad_s() * _params.turn_efficiency * traction;
    out.yaw_rate_rad_s = GroundContact::grip_limited_yaw_rate(kinematic_rate, v.length_xy(),
                                                              _params.grip_mu, traction);
    // Only the mean drives the body forwards, so equal and opposite sides ask for no forward
    // speed.
    const Vec3 wheels{_drive.mean_m_s(), 0.0, 0.0};
    out.accel_hf_m_s2 = GroundContact::tyre_accel(wheels, v, out.yaw_rate_rad_s, _params.tyre_tau_s,
                                                  _params.grip_mu, traction) +
                        GroundContact::rolling_resistance(v, _params.rolling_resistance, dt_s);
    out.wheel_speed_m_s[0] = _drive.left_m_s();
    out.wheel_speed_m_s[1] = _drive.right_m_s();
    out.motor_current_a = _drive.current_a(_params.motor);
}

} // namespace sim

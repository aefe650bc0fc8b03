#include "sim/world/BalanceBotModel.hpp"

#include "sim/world/GroundContact.hpp"
#include "sim/SimConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

BalanceBotModel::BalanceBotModel(const OutputAssignment &wiring)
    : BalanceBotModel(Params{}, ActuatorReader(wiring))
{
}

BalanceBotModel::BalanceBotModel(const Params &params, const ActuatorReader &reader)
    : _params(params), _reader(reader),
      _drive(params.max_wheel_speed_m_s, params.motor_tau_s, params.track_width_m),
      _lean_rad(params.initial_lean_rad)
{
}

const char *BalanceBotModel::description() const
{
    return "two-wheeled balance bot (left and right throttles)";
}

void BalanceBotModel::step(const ModelInput &in, double dt_s, ModelOutput &out)
{
    _drive.step(_reader, *in.actuators, dt_s);
    out.wheel_speed_m_s[0] = _drive.left_m_s();
    out.wheel_speed_m_s[1] = _drive.right_m_s();
    out.motor_current_a = _drive.current_a(_params.motor);

    const Vec3 &v = in.velocity_hf_m_s;
    const double traction = std::clamp(in.traction, 0.0, 1.0);
    if (in.held) {
        // On the stand: the body is at the table's attitude, so once let
        // go it starts from there, not from its build's lean (a step the
        // sensors would never see).
        _lean_rad = -in.held_pitch_rad;
        _lean_rate_rad_s = -in.held_pitch_rate_rad_s;
        _fallen = std::fabs(_lean_rad) >= _params.fallen_rad;
        if (_fallen) {
            _lean_rad = std::copysign(_params.fallen_rad, _lean_rad);
            _lean_rate_rad_s = 0.0;
        }
    } else if (_fallen) {
        // Lying on its side: the body drags along the ground to a stop.
        out.yaw_rate_rad_s = 0.0;
        out.accel_hf_m_s2 =
            GroundContact::tyre_accel(Vec3{}, v, 0.0, _params.tyre_tau_s, _params.lying_mu, 1.0);
    } else {
        out.yaw_rate_rad_s = _drive.kinematic_yaw_rate_rad_s() * traction;
        const Vec3 wheels{_drive.mean_m_s(), 0.0, 0.0};
        out.accel_hf_m_s2 =
            GroundContact::tyre_accel(wheels, v, out.yaw_rate_rad_s, _params.tyre_tau_s,
                                      _params.grip_mu, traction) +
            GroundContact::rolling_resistance(v, _params.rolling_resistance, dt_s);

        // A shove on the body swings it about the axle, which the tyres
        // hold: an impulse J at the body's centre of mass, r above the
        // axle, is an angular impulse J r cos(phi) on an inertia
        // m pendulum_length r, so the lean rate gains
        // (J / m) cos(phi) / pendulum_length, whatever r is.
        const double a = out.accel_hf_m_s2.x;
        const double lean_accel =
            (GRAVITY_M_S2 * std::sin(_lean_rad) + (in.push_m_s2 - a) * std::cos(_lean_rad)) /
                _params.pendulum_length_m -
            _params.lean_damping_1_s * _lean_rate_rad_s;
        out.push_taken = true;
        _lean_rate_rad_s += lean_accel * dt_s;
        _lean_rad += _lean_rate_rad_s * dt_s;
        if (std::fabs(_lean_rad) >= _params.fallen_rad) {
            _lean_rad = std::copysign(_params.fallen_rad, _lean_rad);
            _lean_rate_rad_s = 0.0;
            _fallen = true;
        }
    }
    out.pitch_rad = -_lean_rad;
    out.pitch_rate_rad_s = -_lean_rate_rad_s;
}

} // namespace sim

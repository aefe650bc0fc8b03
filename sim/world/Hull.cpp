/*
 * Advances a rudder and yaw rate kept between steps, and sums the accelerations on a hull. Each
 * step slews the rudder first, then takes drag from the velocity through the water and windage
 * from the velocity through the air, and finally integrates the yaw rate. The caller integrates
 * the returned acceleration, while the yaw rate is already integrated here. step() must therefore
 * run once per time step.
 */
#include "sim/world/Hull.hpp"

#include "sim/world/GroundContact.hpp"

#include <cmath>

namespace sim {

namespace {

double drag(double speed, double linear, double quadratic)
{
    // speed * |speed| keeps the sign that a plain square would lose, so drag opposes motion both
    // ahead and astern.
    return -(linear * speed + quadratic * speed * std::fabs(speed));
}

} // namespace

// Takes the positive root of the force balance. In still air the apparent wind equals the hull's
// own speed, so windage joins the quadratic drag. With default parameters a thrust of 1.2 gives
// about 2.57 m/s. k2 must not be zero.
double Hull::steady_speed_m_s(double thrust_m_s2) const
{
    // (quadratic + windage) u^2 + linear u = thrust, for u >= 0.
    const double k1 = _params.surge_drag_linear_1_s;
    const double k2 = _params.surge_drag_quadratic_1_m + _params.windage_1_m;
    return (-k1 + std::sqrt(k1 * k1 + 4.0 * k2 * thrust_m_s2)) / (2.0 * k2);
}

void Hull::step(const ModelInput &in, double rudder_cmd, double thrust_m_s2,
                const Vec3 &extra_hf_m_s2, double dt_s, ModelOutput &out)
{
    // The command sets an angle, not a rate: by default the rudder moves 0.003 rad in a 1 ms step
    // and needs 0.2 s from centre to full.
    _rudder_rad = GroundContact::slew(_rudder_rad, rudder_cmd * _params.max_rudder_rad,
                                      _params.rudder_rate_rad_s, dt_s);

    const Vec3 water = in.velocity_hf_m_s - in.current_hf_m_s;
    const Vec3 apparent = in.wind_hf_m_s - in.velocity_hf_m_s;
    const Vec3 hull{drag(water.x, _params.surge_drag_linear_1_s, _params.surge_drag_quadratic_1_m),
                    drag(water.y, _params.sway_drag_linear_1_s, _params.sway_drag_quadratic_1_m),
                    0.0};
    const Vec3 windage =
        Vec3{apparent.x, apparent.y, 0.0} * (_params.windage_1_m * apparent.length_xy());
    out.accel_hf_m_s2 = hull + windage + extra_hf_m_s2 + Vec3{thrust_m_s2, 0.0, 0.0};

    // The signed square reverses the rudder's effect when moving astern. Propeller wash lets the
    // rudder act at rest: thrust 1 gives flow 1.5, and a 0.6 rad rudder then yields 0.36 rad/s^2.
    const double flow = water.x * std::fabs(water.x) + _params.prop_wash_m * thrust_m_s2;
    const double yaw_accel =
        _params.rudder_gain_1_m * _rudder_rad * flow +
        drag(_yaw_rate_rad_s, _params.yaw_damping_linear_1_s, _params.yaw_damping_quadratic);
    _yaw_rate_rad_s += yaw_accel * dt_s;
    out.yaw_rate_rad_s = _yaw_rate_rad_s;
}

} // namespace sim

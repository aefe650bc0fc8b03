/*
 * Turns motor, servo and tyre inputs into speeds, currents and accelerations for a single step.
 * Nothing is remembered here: a caller such as OmniModel::step or Hull::step stores the returned
 * value and passes it back on the next step. Forces are per unit mass, so mu times gravity is
 * directly the largest acceleration the tyres can give.
 */
#include "sim/world/GroundContact.hpp"

#include "sim/SimConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

double GroundContact::motor_lag(double speed, double target, double tau_s, double dt_s)
{
    // The gap to target shrinks by a fixed factor, so a long step cannot overshoot: with tau_s 0.1
    // and dt_s 0.1, 37 % of it remains.
    return target + (speed - target) * std::exp(-dt_s / tau_s);
}

double GroundContact::motor_current_a(double command, double speed_fraction,
                                      const MotorElectrics &m)
{
    // With the default figures, full command draws 1 + 20 = 21 A at standstill and 1 A at full
    // speed.
    return m.run_a * std::fabs(command) + m.stall_a * std::fabs(command - speed_fraction);
}

double GroundContact::slew(double value, double target, double rate, double dt_s)
{
    // rate * dt_s must not be negative, or the clamp bounds below would be reversed.
    const double step = rate * dt_s;
    return value + std::clamp(target - value, -step, step);
}

Vec3 GroundContact::tyre_accel(const Vec3 &wheel_velocity, const Vec3 &velocity,
                               double yaw_rate_rad_s, double tau_s, double mu, double traction)
{
    const Vec3 close = (wheel_velocity - velocity) * (1.0 / tau_s);
    // In a frame turning at r, a fixed velocity needs (-r vy, r vx).
    const Vec3 turn{-yaw_rate_rad_s * velocity.y, yaw_rate_rad_s * velocity.x, 0.0};
    const Vec3 a = close + turn;
    // Friction circle, the lateral (cornering) force served first.
    const double limit = mu * GRAVITY_M_S2 * std::max(traction, 0.0);
    // Clamping lateral to the limit first keeps the square root's argument from going negative.
    // With a limit of 5 and a lateral demand of 3, 4 is left for driving or braking.
    const double lateral = std::clamp(a.y, -limit, limit);
    const double room = std::sqrt(limit * limit - lateral * lateral);
    return {std::clamp(a.x, -room, room), lateral, 0.0};
}

Vec3 GroundContact::rolling_resistance(const Vec3 &velocity, double crr, double dt_s)
{
    const double speed = velocity.length_xy();
    // A body at rest gets no force, which also avoids dividing by zero below.
    if (speed <= 0.0) {
        return {};
    }
    // At low speed the second term wins and cancels the velocity within the step: 0.0001 m/s over
    // 0.001 s gives 0.1 m/s^2.
    const double decel = std::min(crr * GRAVITY_M_S2, speed / dt_s);
    return velocity * (-decel / speed);
}

double GroundContact::grip_limited_yaw_rate(double yaw_rate_rad_s, double speed_m_s, double mu,
                                            double traction)
{
    const double speed = std::fabs(speed_m_s);
    const double a_max = mu * GRAVITY_M_S2 * std::max(traction, 0.0);
    // Standstill leaves here too, so the division below never sees a zero speed.
    if (speed * std::fabs(yaw_rate_rad_s) <= a_max) {
        return yaw_rate_rad_s;
    }
    return std::copysign(a_max / speed, yaw_rate_rad_s);
}

} // namespace sim

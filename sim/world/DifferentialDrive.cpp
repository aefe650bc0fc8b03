/*
 * Advances two independent wheel speeds, each lagging behind its own ESC command, and keeps the
 * commands so that current_a() can be asked for after step() without reading the pins again.
 */
#include "sim/world/DifferentialDrive.hpp"

#include "sim/world/GroundContact.hpp"

namespace sim {

void DifferentialDrive::step(const ActuatorReader &reader, const ActuatorInput &in, double dt_s)
{
    const double left = reader.esc(in, OutputFunction::THROTTLE_LEFT);
    const double right = reader.esc(in, OutputFunction::THROTTLE_RIGHT);
    _left_cmd = left;
    _right_cmd = right;
    _left_m_s = GroundContact::motor_lag(_left_m_s, left * _max_speed_m_s, _motor_tau_s, dt_s);
    _right_m_s = GroundContact::motor_lag(_right_m_s, right * _max_speed_m_s, _motor_tau_s, dt_s);
}

double DifferentialDrive::current_a(const MotorElectrics &m) const
{
    // The motor formula takes speed as a fraction of full speed: 4 m/s of 8 gives 0.5.
    return GroundContact::motor_current_a(_left_cmd, _left_m_s / _max_speed_m_s, m) +
           GroundContact::motor_current_a(_right_cmd, _right_m_s / _max_speed_m_s, m);
}

} // namespace sim

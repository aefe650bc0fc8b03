// A left and a right wheel, each with its own ESC and motor: the drive of
// the skid-steered vehicle and of the balance bot.
//
// Each side's wheel surface speed follows (its THROTTLE_LEFT or
// THROTTLE_RIGHT command x max speed) with the motor's lag. The body is
// carried at the mean of the two; the difference over the track turns it.
#pragma once

#include "sim/world/ActuatorReader.hpp"
#include "sim/world/GroundContact.hpp"

namespace sim {

class DifferentialDrive {
public:
    // max_speed_m_s > 0, motor_tau_s > 0, track_width_m > 0.
    DifferentialDrive(double max_speed_m_s, double motor_tau_s, double track_width_m)
        : _max_speed_m_s(max_speed_m_s), _motor_tau_s(motor_tau_s), _track_width_m(track_width_m)
    {
    }

    // Reads both ESCs and advances the motors by dt_s.
    void step(const ActuatorReader &reader, const ActuatorInput &in, double dt_s);

    double left_m_s() const { return _left_m_s; }
    double right_m_s() const { return _right_m_s; }
    // Speed the wheels carry the body at.
    double mean_m_s() const { return 0.5 * (_left_m_s + _right_m_s); }
    // Turn rate of wheels that do not slip sideways (right turn positive).
    double kinematic_yaw_rate_rad_s() const { return (_left_m_s - _right_m_s) / _track_width_m; }
    // Both motors' current at the last step's commands and speeds.
    double current_a(const MotorElectrics &m) const;

private:
    double _max_speed_m_s;
    double _motor_tau_s;
    double _track_width_m;
    double _left_m_s = 0.0;
    double _right_m_s = 0.0;
    double _left_cmd = 0.0;
    double _right_cmd = 0.0;
};

} // namespace sim

// The forces between wheels and ground shared by the wheeled models.
//
// Each wheeled model knows the velocity its wheels try to carry the body
// at (the wheel-surface velocity, heading frame). The tyres push the body
// towards it with a short time constant, within the friction circle
// mu * g * traction; what they cannot give is slip. Rolling resistance
// opposes motion and never reverses it. Motors follow their command with a
// first-order lag. All functions are pure; the model keeps the state.
#pragma once

#include "sim/world/Vec3.hpp"

namespace sim {

// A brushed DC motor's current drawn from the pack: its running current
// in proportion to the command, plus the current of the gap between the
// command and the motor's speed (both as fractions of full), which is the
// armature's back-EMF deficit over its resistance: a motor accelerating
// or held stalled draws far more than one running free.
struct MotorElectrics {
    double run_a = 1.0;    // at full command and full speed
    double stall_a = 20.0; // at full command, held still
};

class GroundContact {
public:
    // Current in A of one motor at command (-1..1) turning at
    // speed_fraction of its full speed (-1..1).
    static double motor_current_a(double command, double speed_fraction, const MotorElectrics &m);

    // Motor (or servo) speed after dt_s, following target with time
    // constant tau_s (> 0). Exact for a constant target over the step.
    static double motor_lag(double speed, double target, double tau_s, double dt_s);

    // Value moved towards target by at most rate * dt_s (servo slew).
    static double slew(double value, double target, double rate, double dt_s);

    // Heading-frame acceleration the tyres give a body moving at velocity
    // (heading frame, turning at yaw_rate_rad_s) whose wheels carry it at
    // wheel_velocity: the difference closes with tau_s, the frame's
    // rotation is compensated, and the result is limited to the friction
    // circle of radius mu * g * traction, the lateral part served first
    // (a vehicle at its grip limit in a turn cannot also accelerate).
    static Vec3 tyre_accel(const Vec3 &wheel_velocity, const Vec3 &velocity, double yaw_rate_rad_s,
                           double tau_s, double mu, double traction);

    // Deceleration along velocity from rolling resistance coefficient crr,
    // limited so that one step of dt_s brings the body to rest at most.
    static Vec3 rolling_resistance(const Vec3 &velocity, double crr, double dt_s);

    // yaw_rate_rad_s limited so that the centripetal acceleration at
    // speed_m_s over ground stays within mu * g * traction (the vehicle
    // runs wide instead of turning tighter).
    static double grip_limited_yaw_rate(double yaw_rate_rad_s, double speed_m_s, double mu,
                                        double traction);
};

} // namespace sim

// A two-wheeled balance bot: an inverted pendulum on a driven wheel axle.
//
// Reads THROTTLE_LEFT and THROTTLE_RIGHT (one ESC and motor per wheel).
// The wheels follow their commands with the motors' lag and carry the axle
// through the tyres; turning is by their speed difference, as a skid
// steer. The body is a pendulum above the axle, its lean phi (forward
// positive, pitch = -phi) obeying
//     phi'' = (g sin(phi) + (p - a) cos(phi)) / pendulum_length - damping phi'
// where a is the axle's forward acceleration and p a shove on the body
// (per unit mass, forward; zero but for a push): driving the wheels under
// the lean catches it, and left alone the bot falls from its slight
// initial lean. Once the lean reaches fallen_rad the body lies on the
// ground: the lean stays there, the wheels lose their grip and the bot
// slides to a stop. Held on the turntable (the World's stand) the body
// is at the table's pitch (lying down when the table tips it past
// fallen_rad), and once let go it moves on from that lean and lean rate,
// so a test can let it go once the firmware balances. The motors are
// strong enough that the body's reaction on the axle is neglected; for the
// same reason a shove on the body (ModelInput::push_m_s2) swings the body
// about the axle and leaves the axle to the tyres.
#pragma once

#include "sim/world/ActuatorReader.hpp"
#include "sim/world/GroundContact.hpp"
#include "sim/world/DifferentialDrive.hpp"
#include "sim/world/VehicleModel.hpp"

namespace sim {

class BalanceBotModel final : public VehicleModel {
public:
    struct Params {
        double pendulum_length_m = 0.3; // effective length (inertia / (mass x arm))
        double lean_damping_1_s = 0.1;
        double initial_lean_rad = 0.02; // the build is never perfectly upright
        double fallen_rad = 1.4;        // lean at which the body hits the ground
        double track_width_m = 0.2;
        // Motor: wheel speed at full throttle and its lag; a DC motor's
        // torque falls with its speed, so full throttle from rest gives
        // max_wheel_speed / motor_tau of acceleration (20 m/s^2). Chosen
        // so that a lean controller with the firmware's default pitch
        // gains holds the bot up.
        double max_wheel_speed_m_s = 8.0;
        double motor_tau_s = 0.4;
        MotorElectrics motor; // each motor's current
        double tyre_tau_s = 0.02;
        double rolling_resistance = 0.02;
        double grip_mu = 0.9;
        double lying_mu = 0.5; // friction of the fallen body on the ground
    };

    explicit BalanceBotModel(const OutputAssignment &wiring);
    BalanceBotModel(const Params &params, const ActuatorReader &reader);

    const char *description() const override;
    void step(const ModelInput &in, double dt_s, ModelOutput &out) override;

    bool fallen() const { return _fallen; }
    double lean_rad() const { return _lean_rad; }
    const Params &params() const { return _params; }

private:
    Params _params;
    ActuatorReader _reader;
    DifferentialDrive _drive;
    double _lean_rad;
    double _lean_rate_rad_s = 0.0;
    bool _fallen = false;
};

} // namespace sim

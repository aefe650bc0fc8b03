// A skid-steered vehicle: left and right wheels (or tracks) each driven by
// its own ESC and motor, turning by their speed difference.
//
// Reads THROTTLE_LEFT and THROTTLE_RIGHT. Each side follows (command x max
// wheel speed) with the motor's lag. The body is carried at the mean of
// the two sides; the yaw rate is their difference over the track width,
// reduced by the scrub of the wheels sliding sideways in a turn and by a
// loss of traction. Opposite commands turn it on the spot.
#pragma once

#include "sim/world/ActuatorReader.hpp"
#include "sim/world/GroundContact.hpp"
#include "sim/world/DifferentialDrive.hpp"
#include "sim/world/VehicleModel.hpp"

namespace sim {

class SkidSteerModel final : public VehicleModel {
public:
    struct Params {
        double track_width_m = 0.30;
        double turn_efficiency = 0.9; // yaw rate / kinematic yaw rate (scrub)
        double max_wheel_speed_m_s = 3.0;
        double motor_tau_s = 0.15;
        MotorElectrics motor; // each motor's current
        double tyre_tau_s = 0.02;
        double rolling_resistance = 0.03;
        double grip_mu = 0.8;
    };

    explicit SkidSteerModel(const OutputAssignment &wiring);
    SkidSteerModel(const Params &params, const ActuatorReader &reader);

    const char *description() const override;
    void step(const ModelInput &in, double dt_s, ModelOutput &out) override;

    // Yaw rate on the spot with the sides at +side_speed and -side_speed.
    double spin_rate_rad_s(double side_speed_m_s) const;
    const Params &params() const { return _params; }

private:
    Params _params;
    ActuatorReader _reader;
    DifferentialDrive _drive;
};

} // namespace sim

// A sailboat: the boat's hull and rudder, a mainsail trimmed by a sheet
// winch, and an optional auxiliary motor.
//
// Reads STEERING (rudder), MAINSAIL (sheet winch: 0 sheeted in, 1 let
// out fully) and, when wired, THROTTLE. The sheet lets the boom out to at
// most max_sail_angle_rad x winch; the sail swings to leeward as far as
// the apparent wind and the sheet allow, so its angle of attack is the
// apparent wind angle less the sail angle. Lift and drag coefficients
// come from a polar table of the angle of attack (SailboatModel.cpp);
// lift acts across the apparent wind, drag along it, with magnitude
// sail_coefficient x coefficient x apparent speed squared. Head to wind
// the sail luffs (no lift) and the boat stops; on a reach it drives.
// The keel takes the side force (as the hull's sway drag), and the side
// force heels the boat: with heel phi (positive to starboard, the roll),
//     phi'' = (F_y heel_arm cos(phi) - g righting_arm sin(phi)) / k^2
//             - roll_damping phi'
// F_y the sail's side force per unit mass (to starboard), heel_arm the
// height of the sail's centre of effort above the keel's, righting_arm
// the hull's metacentric height and k its radius of gyration in roll. A
// steady side force therefore holds tan(phi) = F_y heel_arm /
// (g righting_arm). The heel does not change the sail's force.
#pragma once

#include "sim/world/ActuatorReader.hpp"
#include "sim/world/GroundContact.hpp"
#include "sim/world/Hull.hpp"
#include "sim/world/VehicleModel.hpp"

namespace sim {

class SailboatModel final : public VehicleModel {
public:
    struct Params {
        double max_sail_angle_rad = 1.5708; // boom angle with the sheet let out fully
        double sail_coefficient_1_m = 0.06; // 0.5 rho_air area / mass
        double winch_rate_1_s = 0.5;        // winch travel per second (0..1 range)
        double max_thrust_m_s2 = 0.8;       // auxiliary motor, when wired
        double motor_tau_s = 0.3;
        // Heel: a small keelboat, 4 deg on a beam reach in 5 m/s of wind
        // and 11 deg in a 7 m/s gust; rolls at 1 Hz, its swing dying away
        // within a few rolls.
        double heel_arm_m = 0.6;
        double righting_arm_m = 1.7;
        double roll_gyration_m = 0.6;
        double roll_damping_1_s = 6.0;
        MotorElectrics motor; // each motor's current
        Hull::Params hull;
    };

    explicit SailboatModel(const OutputAssignment &wiring);
    SailboatModel(const Params &params, const ActuatorReader &reader);

    const char *description() const override;
    void step(const ModelInput &in, double dt_s, ModelOutput &out) override;

    // Sail force per unit mass (heading frame) in apparent wind
    // apparent_hf_m_s (air velocity relative to the boat) with the boom let
    // out to at most max_boom_rad.
    Vec3 sail_force(const Vec3 &apparent_hf_m_s, double max_boom_rad) const;
    // Lift and drag coefficients at angle of attack alpha_rad (0..pi).
    static void polar(double alpha_rad, double &lift, double &drag);
    // Heel (rad, positive to starboard) a steady side force side_m_s2 (per
    // unit mass, positive to starboard) holds.
    double steady_heel_rad(double side_m_s2) const;
    double heel_rad() const { return _heel_rad; }
    const Params &params() const { return _params; }

private:
    Params _params;
    ActuatorReader _reader;
    Hull _hull;
    double _rudder_cmd = 0.0;
    double _winch_cmd = 1.0; // sheet let out until the first command
    double _winch = 1.0;
    double _thrust_m_s2 = 0.0;
    double _heel_rad = 0.0;
    double _heel_rate_rad_s = 0.0;
};

} // namespace sim

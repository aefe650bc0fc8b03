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
// Heel is ignored: the keel takes the side force (as the hull's sway drag)
// and the boat stays upright.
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
    const Params &params() const { return _params; }

private:
    Params _params;
    ActuatorReader _reader;
    Hull _hull;
    double _rudder_cmd = 0.0;
    double _winch_cmd = 1.0; // sheet let out until the first command
    double _winch = 1.0;
    double _thrust_m_s2 = 0.0;
};

} // namespace sim

// A motor boat: a hull with a rudder servo and a propeller driven by one
// ESC.
//
// Reads STEERING (rudder) and THROTTLE. The propeller's thrust follows
// (command x max thrust) with the motor's lag; reverse thrust is weaker, as
// a propeller's is. With the throttle at neutral the hull coasts to a stop
// against its drag, and drifts with the current and a little with the
// wind.
#pragma once

#include "sim/world/ActuatorReader.hpp"
#include "sim/world/GroundContact.hpp"
#include "sim/world/Hull.hpp"
#include "sim/world/VehicleModel.hpp"

namespace sim {

class BoatModel final : public VehicleModel {
public:
    struct Params {
        double max_thrust_m_s2 = 1.5;  // thrust per unit mass at full throttle
        double reverse_fraction = 0.6; // reverse thrust / forward thrust
        double motor_tau_s = 0.3;
        MotorElectrics motor; // each motor's current
        Hull::Params hull;
    };

    explicit BoatModel(const OutputAssignment &wiring);
    BoatModel(const Params &params, const ActuatorReader &reader);

    const char *description() const override;
    void step(const ModelInput &in, double dt_s, ModelOutput &out) override;

    // Steady speed at full throttle in still air and water.
    double top_speed_m_s() const;
    const Params &params() const { return _params; }

private:
    Params _params;
    ActuatorReader _reader;
    Hull _hull;
    double _rudder_cmd = 0.0;
    double _thrust_m_s2 = 0.0;
};

} // namespace sim

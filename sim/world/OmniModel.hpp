// An omni-wheel frame: three or four motors whose wheels roll in different
// directions, so the vehicle moves forward, sideways and turns at once.
//
// Reads MOTOR1..MOTOR4. The frame's geometry is given as the firmware's
// omni frame table (per motor: a throttle, a steering and a lateral
// factor; frame types 1, 2 and 3). Each motor follows its command with a
// lag; the body's forward, lateral and turn demands are the least-squares
// solution of factors x (t, s, l) = motor speeds, so that mixing a demand
// with the same table and driving the motors gives that demand back.
// Forward and lateral speed scale to max_speed_m_s, turning to
// max_yaw_rate_rad_s.
#pragma once

#include "sim/world/ActuatorReader.hpp"
#include "sim/world/GroundContact.hpp"
#include "sim/world/VehicleModel.hpp"

#include <cstdint>

namespace sim {

class OmniModel final : public VehicleModel {
public:
    static constexpr unsigned MAX_MOTORS = 4;

    struct Params {
        uint8_t frame_type = 2; // 1 three motors, 2 and 3 four motors
        double max_speed_m_s = 2.0;
        double max_yaw_rate_rad_s = 3.0;
        double motor_tau_s = 0.1;
        MotorElectrics motor; // each motor's current
        double tyre_tau_s = 0.03;
        double rolling_resistance = 0.03;
        double grip_mu = 0.6;
    };

    // Frame type not 1..3 is a configuration error (asserted).
    explicit OmniModel(const OutputAssignment &wiring);
    OmniModel(const Params &params, const ActuatorReader &reader);

    const char *description() const override;
    void step(const ModelInput &in, double dt_s, ModelOutput &out) override;

    unsigned motor_count() const { return _motors; }
    const Params &params() const { return _params; }

private:
    Params _params;
    ActuatorReader _reader;
    unsigned _motors = 0;
    double _factor[MAX_MOTORS][3] = {}; // throttle, steering, lateral
    double _solve[3][MAX_MOTORS] = {};  // (A^T A)^-1 A^T
    double _motor[MAX_MOTORS] = {};     // motor speeds, -1..1
};

} // namespace sim

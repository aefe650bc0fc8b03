// A wheeled vehicle with a steering servo and one throttle (ESC and
// motor driving the wheels): a kinematic bicycle with a turning-radius
// limit, motor lag, rolling resistance and lateral slip.
//
// Reads STEERING and THROTTLE through its ActuatorReader. The steering
// servo slews to (command x MAX_STEER); the wheels follow (command x
// max wheel speed) with the motor's lag; the tyres carry the body towards
// the wheels' velocity within the friction circle, and the yaw rate is the
// bicycle's u tan(delta) / wheelbase, held at the grip limit when the
// turn asks for more lateral acceleration than the tyres give.
#pragma once

#include "sim/world/ActuatorReader.hpp"
#include "sim/world/GroundContact.hpp"
#include "sim/world/VehicleModel.hpp"

namespace sim {

class RoverModel final : public VehicleModel {
public:
    struct Params {
        double wheelbase_m = 0.33;
        double max_steer_rad = 0.5236;    // 30 deg: the turning-radius limit
        double steer_rate_rad_s = 6.0;    // servo slew
        double max_wheel_speed_m_s = 5.0; // wheel surface speed at full throttle
        double motor_tau_s = 0.25;        // motor and ESC lag
        double tyre_tau_s = 0.02;         // how fast the tyres close a speed difference
        double rolling_resistance = 0.02; // coefficient (force / weight)
        double grip_mu = 0.8;             // tyre friction coefficient
        MotorElectrics motor;             // the drive motor's current
    };

    explicit RoverModel(const OutputAssignment &wiring);
    RoverModel(const Params &params, const ActuatorReader &reader);

    const char *description() const override;
    void step(const ModelInput &in, double dt_s, ModelOutput &out) override;

    // Turning radius at steering angle steer_rad (geometry only, no slip).
    double turning_radius_m(double steer_rad) const;
    // Steady speed at full throttle on level ground.
    double top_speed_m_s() const;
    const Params &params() const { return _params; }

private:
    Params _params;
    ActuatorReader _reader;
    double _steer_cmd = 0.0; // last servo command, -1..1
    double _steer_rad = 0.0; // servo position
    double _wheel_m_s = 0.0; // wheel surface speed
};

} // namespace sim

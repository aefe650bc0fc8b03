// A displacement hull with a rudder: what the boat and the sailboat share.
//
// The hull moves through the water, which itself moves over the ground
// with the current; its drag acts on the velocity through the water, so a
// hull left alone drifts with the current. Surge and sway drag are each
// linear plus quadratic in the water speed (sway much stiffer: the keel).
// The rudder turns the hull with a yaw acceleration proportional to the
// rudder angle and to the flow over it (water speed squared, plus the
// propeller's wash), against linear and quadratic yaw damping. Apparent
// wind adds a small windage force. Per unit mass throughout: forces are
// accelerations.
#pragma once

#include "sim/world/VehicleModel.hpp"

namespace sim {

class Hull {
public:
    struct Params {
        double surge_drag_linear_1_s = 0.2;
        double surge_drag_quadratic_1_m = 0.1;
        double sway_drag_linear_1_s = 2.0;
        double sway_drag_quadratic_1_m = 3.0;
        double max_rudder_rad = 0.6;    // 35 deg
        double rudder_rate_rad_s = 3.0; // servo slew
        double rudder_gain_1_m = 0.4;   // yaw accel / (rudder rad x flow m^2/s^2)
        double prop_wash_m = 1.5;       // flow m^2/s^2 per m/s^2 of thrust
        double yaw_damping_linear_1_s = 1.5;
        double yaw_damping_quadratic = 1.0; // per radian
        double windage_1_m = 0.004;         // accel / (apparent wind m/s)^2
    };

    explicit Hull(const Params &params) : _params(params) {}

    // Advances the rudder towards rudder_cmd (-1..1, positive turns to
    // starboard) and the yaw rate, and fills out's acceleration (hull,
    // windage, thrust_m_s2 along the bow and the extra force extra_hf_m_s2)
    // and yaw rate.
    void step(const ModelInput &in, double rudder_cmd, double thrust_m_s2,
              const Vec3 &extra_hf_m_s2, double dt_s, ModelOutput &out);

    // Steady speed under thrust_m_s2 along the bow, in still air and water.
    double steady_speed_m_s(double thrust_m_s2) const;
    const Params &params() const { return _params; }

private:
    Params _params;
    double _rudder_rad = 0.0;
    double _yaw_rate_rad_s = 0.0;
};

} // namespace sim

// The physics of one kind of vehicle, as the World steps it.
//
// A model turns the actuator pulses and the environment into the
// vehicle's acceleration over the ground, its yaw rate and (for the
// balance bot) its lean. The World owns the rigid-body state: it hands the
// model the current heading-frame velocity, integrates what the model
// returns into velocity, position and attitude, and applies collisions.
// The model keeps only its own devices' state (motor speeds, servo
// positions, a hull's yaw rate, a pendulum's lean).
//
// The heading frame is the earth frame turned by the vehicle's yaw: x
// forward along the heading, y to the right, z down; all the vehicles here
// stay on the ground or the water surface, so z motion is zero.
#pragma once

#include "sim/world/ActuatorInput.hpp"
#include "sim/world/Vec3.hpp"

namespace sim {

struct ModelInput {
    const ActuatorInput *actuators = nullptr; // borrowed, never null in a step
    double yaw_rad = 0.0;                     // heading, radians from north
    Vec3 velocity_hf_m_s;                     // ground velocity, heading frame
    Vec3 wind_hf_m_s;                         // air velocity over ground, heading frame
    Vec3 current_hf_m_s;                      // water velocity over ground, heading frame
    double traction = 1.0;                    // 1 full grip, 0 wheels spin freely
    // The vehicle is held on the turntable: a model with a body that can
    // fall (the balance bot) keeps it at the table's attitude while held,
    // so that it is let go from where it was held.
    bool held = false;
    double held_pitch_rad = 0.0; // the table's pitch while held, nose up positive
    double held_pitch_rate_rad_s = 0.0;
    // A shove on the body, forward along the heading, per unit mass (m/s^2
    // while it lasts). A rigid vehicle leaves it to the World, which adds
    // it to the whole vehicle's acceleration; a body that moves on its own
    // (the balance bot's pendulum) takes it and says so in the output.
    double push_m_s2 = 0.0;
};

struct ModelOutput {
    Vec3 accel_hf_m_s2;          // acceleration over ground, heading-frame axes
    double yaw_rate_rad_s = 0.0; // turn rate about the earth's down axis
    double roll_rad = 0.0;
    double pitch_rad = 0.0;       // nose up positive
    double roll_rate_rad_s = 0.0; // Euler angle rates
    double pitch_rate_rad_s = 0.0;
    double wheel_speed_m_s[2] = {0.0, 0.0}; // left, right wheel surface speed; 0 on water
    double motor_current_a = 0.0;           // the motors' electrical current, all together
    bool push_taken = false; // the model's own body took the shove, not the whole vehicle
};

class VehicleModel {
public:
    virtual ~VehicleModel() = default;

    // A short human-readable description for the simulator's console.
    virtual const char *description() const = 0;

    // Advances the model by dt_s (0 < dt_s <= 0.01, checked by the World)
    // and fills out. Called from the physics step only.
    virtual void step(const ModelInput &in, double dt_s, ModelOutput &out) = 0;
};

} // namespace sim

// The simulated vehicle's true state after a physics step: what the
// sensor models measure (with their own errors) and what tests compare
// the firmware's estimates against.
//
// Frames: earth north-east-down, body forward-right-down. Plain record,
// copied out of the World; TruthRecorder receives one per step.
#pragma once

#include "sim/world/Quat.hpp"
#include "sim/world/Vec3.hpp"

#include <cstdint>

namespace sim {

struct GroundTruth {
    uint64_t time_us = 0; // simulated time since the world started
    double lat_deg = 0.0; // WGS-84 position
    double lon_deg = 0.0;
    double alt_m = 0.0;  // above mean sea level
    Vec3 position_ned_m; // from home: the integral of velocity
    Vec3 velocity_ned_m_s;
    Quat attitude; // body to earth
    double roll_rad = 0.0;
    double pitch_rad = 0.0;
    double yaw_rad = 0.0; // -pi..pi, from north
    Vec3 gyro_rad_s;      // body angular rate
    Vec3 accel_body_m_s2; // specific force, as an accelerometer reads it
    Vec3 mag_body_gauss;  // earth's field in the body frame
    double pressure_pa = 0.0;
    double temperature_c = 0.0;
    Vec3 wind_ned_m_s;                      // air velocity over ground
    Vec3 current_ned_m_s;                   // water velocity over ground
    double wheel_speed_m_s[2] = {0.0, 0.0}; // left, right wheel surface speed
    double motor_current_a = 0.0;           // the motors' electrical current, all together
    bool collided = false;                  // held by an obstacle
};

// Receives the truth after every physics step.
class TruthRecorder {
public:
    virtual ~TruthRecorder() = default;
    // Called from the physics step; must not block for long.
    virtual void record(const GroundTruth &truth) = 0;
};

} // namespace sim

// Faults injected into what the sensor models read from the World, for
// tests of the firmware's failsafes and estimator checks.
//
// The World keeps one SensorFaults record. A failed sensor stops
// producing data (its model reads sensor_failed() and goes silent); a GPS
// jump moves the position the GPS model reads; compass interference adds
// a body-frame field to what the compass model reads. The ground truth
// itself is never changed by these.
#pragma once

#include "sim/world/Vec3.hpp"

#include <cstdint>

namespace sim {

enum class SimSensor : uint8_t { IMU, COMPASS, BARO, GPS, AIRSPEED, COUNT };

struct SensorFaults {
    bool failed[unsigned(SimSensor::COUNT)] = {};
    Vec3 gps_jump_ned_m;             // added to the GPS position
    Vec3 compass_interference_gauss; // added to the field in the body frame
};

} // namespace sim

// The simulated DroneCAN rangefinder node (--can rangefinder@N, or @dna
// for a dynamic id): a downward lidar 0.3 m above the ground at rest whose
// range the rangefinders' shared model casts through the world's scene
// from the truth, sent as uavcan.equipment.range_sensor.Measurement at
// 20 Hz: sensor id 0, lidar, a valid range (float16 m) with 2 cm noise
// rounded to 1 cm, too close at the 0.2 m minimum, too far at the 40 m
// maximum, nothing while there is no echo.
//
// The nan and inf faults put their value in the range; the base's faults
// (silent, unhealthy, restart, corrupt, latefollowup) hold as for every
// peer. Without a world (bench tests) it only announces itself.
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

#include <memory>

namespace sim {

class DroneCANRangePeer final : public DroneCANPeer {
public:
    static constexpr uint64_t PERIOD_US = 50000;
    static constexpr double MIN_M = 0.2;
    static constexpr double MAX_M = 40.0;
    static constexpr double NOISE_SD_M = 0.02;
    static constexpr double RESOLUTION_M = 0.01;
    static constexpr double FIELD_OF_VIEW_RAD = 0.05;

    DroneCANRangePeer(const CanPeerContext &context, uint8_t address);
    ~DroneCANRangePeer() override;

protected:
    void on_running(uint64_t now_us) override;

private:
    class Source;
    void send_reading();

    std::unique_ptr<Source> _source;
};

std::unique_ptr<CanPeer> make_dronecan_rangefinder(const CanPeerContext &context, uint8_t address);

} // namespace sim

// The simulated DroneCAN optical-flow node (--can flow@N, or @dna for a
// dynamic id): a downward flow sensor 0.5 m above flat ground at rest
// (higher as the vehicle rises), sending the flow measurement (20200) at
// 50 Hz from the truth: over each 20 ms interval the integrals of the
// ground's angular motion about body x and y (w_x - v_y / h, w_y + v_x / h,
// w the body rate, v the velocity in body axes) and of the body rates,
// each rate with 0.01 rad/s of seeded white noise, quality 200.
//
// The nan and inf faults put their value in the flow integrals; the
// base's faults (silent, unhealthy, restart, corrupt, latefollowup) hold
// as for every peer.
//
// Kernel context throughout (timers and on_frame).
#pragma once

#include "sim/devices/can/DroneCANPeer.hpp"

namespace sim {

class DroneCANFlowPeer final : public DroneCANPeer {
public:
    static constexpr uint64_t PERIOD_US = 20000;
    static constexpr double HEIGHT_M = 0.5;
    static constexpr double NOISE_SD_RAD_S = 0.01;
    static constexpr uint8_t QUALITY = 200;

    DroneCANFlowPeer(const CanPeerContext &context, uint8_t address);

    // Noise off: every value is the truth (tests).
    void set_ideal() { _ideal = true; }

protected:
    void on_running(uint64_t now_us) override;

private:
    void send_reading();
    double noise();

    bool _ideal = false;
};

std::unique_ptr<CanPeer> make_dronecan_flow(const CanPeerContext &context, uint8_t address);

} // namespace sim

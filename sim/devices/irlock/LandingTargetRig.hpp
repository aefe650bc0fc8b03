// LandingTargetRig: what --landing-target puts on the vehicle. A camera
// (LandingTargetCamera, device "landing-target") whose companion computer
// speaks MAVLink 2 as the vehicle's system (1), component 191, sending
// LANDING_TARGET at RATE_HZ whenever the beacon is seen:
//
// - form position: position_valid 1, the option's frame, x, y, z the
//   beacon in the sensor frame (boresight z, x up and y right of the
//   image) and distance their length;
// - form angles: position_valid 0, angle_x = atan(down / forward) and
//   angle_y = atan(right / forward) of the image, so that
//   (-tan angle_x, tan angle_y, 1) lies along the sight in the sensor
//   frame, and the distance.
//
// With irlock=BUS, a second camera (device "irlock") in the same place
// drives an IrLockCameraModel every FRAME_US: the exact sight (the chip
// adds its own noise), nothing while out of view, and 0xFF on the bus
// while stopped.
//
// Kernel context only (the kernel's events).
#pragma once

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "sim/devices/irlock/IrLockCameraModel.hpp"
#include "sim/devices/irlock/LandingTargetCamera.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace sim {

class LandingTargetRig {
public:
    using Sink = std::function<void(const uint8_t *data, size_t n)>;
    static constexpr double RATE_HZ = 20.0;
    static constexpr uint8_t SYSID = 1;
    static constexpr uint8_t COMPID = 191;

    // opt is copied; clock and truth are borrowed.
    LandingTargetRig(const LandingTargetOption &opt, const VirtualClockPort &clock,
                     const TruthHistory &truth, uint64_t run_seed);

    // Keeps a fault meant for one of its cameras.
    bool add_fault(const DeviceFault &fault);
    // The chip to attach at IrLockCameraModel::ADDRESS; null without one.
    IrLockCameraModel *irlock() { return _irlock.get(); }
    void attach(Sink sink) { _sink = std::move(sink); }
    void start(uint64_t at_us);

    // The message the companion sends for the beacon at image_m (the
    // camera's image frame) at t_us.
    static mavlink_landing_target_t message_for(const LandingTargetOption &opt, const Vec3 &image_m,
                                                uint64_t t_us);
    // The LANDING_TARGET frame for the instant t_us; empty when the
    // beacon is not seen.
    std::vector<uint8_t> frame_at(uint64_t t_us);
    // The IR-LOCK chip's frame for the instant t_us.
    void irlock_frame_at(uint64_t t_us);

private:
    void send(uint64_t due_us);
    void feed(uint64_t due_us);

    LandingTargetOption _opt;
    LandingTargetCamera _camera;
    LandingTargetCamera _irlock_camera;
    std::unique_ptr<IrLockCameraModel> _irlock;
    Sink _sink;
    uint8_t _seq = 0;
};

} // namespace sim

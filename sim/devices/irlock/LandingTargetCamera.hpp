// LandingTargetCamera: a camera on the vehicle looking for the dock's
// beacon (LandingTargetOption). From the truth it works out where the
// beacon lies in the camera's image frame (right, down, forward, m): the
// beacon's offset from the camera turned into the body frame by the truth
// attitude, then into the camera's by its facing. It is seen within
// FOV_DEG of the boresight and nearer than RANGE_M.
//
// A measurement is the sight LATENCY_US ago with seeded errors: NOISE_DEG
// on each of the two angles and DIST_NOISE of the distance, and a share of
// frames lost (the option's drop). Faults (DeviceFault on the camera's
// device name): stop (nothing seen), freeze (the last measurement again),
// noise=FACTOR.
//
// Kernel context only (the kernel's events).
#pragma once

#include "sim/devices/SensorModel.hpp"
#include "sim/devices/irlock/LandingTargetOption.hpp"

#include <cstdint>

namespace sim {

class LandingTargetCamera : public SensorModel {
public:
    static constexpr uint64_t LATENCY_US = 20000;
    static constexpr double NOISE_DEG = 0.5;
    static constexpr double DIST_NOISE = 0.02;

    // device_name is a literal (kept); opt, clock and truth are borrowed.
    LandingTargetCamera(const char *device_name, const LandingTargetOption &opt,
                        const VirtualClockPort &clock, const TruthHistory &truth,
                        uint64_t run_seed);

    // The beacon in the camera's image frame for the truth t, exact;
    // whether it is in view.
    static bool sight(const LandingTargetOption &opt, const GroundTruth &t, Vec3 &image_m);
    // The sensor frame the firmware reads the line of sight in (its
    // boresight along z, turned onto the body by a pitch of 90 degrees and
    // the camera's orientation): (-down, right, forward) of the image.
    static Vec3 to_sensor(const Vec3 &image_m) { return {-image_m.y, image_m.x, image_m.z}; }

    // The measurement taken at now_us: false when nothing is seen. With
    // noisy false the errors are left to the chip (the random draws are
    // made all the same, so a run repeats).
    bool measure(uint64_t now_us, bool noisy, Vec3 &image_m);
    bool stopped_now(uint64_t now_us)
    {
        update_faults(now_us);
        return stopped();
    }
    double noise_factor_now() const { return noise_factor(); }

private:
    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}

    const LandingTargetOption &_opt;
    bool _have_last = false;
    Vec3 _last;
};

} // namespace sim

// RangefinderModel: what every simulated distance sensor shares. It takes
// the range from the Scene along the sensor's line of sight, cast from its
// true position: the vehicle's truth position and attitude, the mount
// offset (body frame) and the sensor's height above the ground with the
// vehicle at rest. The direction is the firmware's Rotation code for the
// mount: 0 forward, 1-7 steps of 45° to the right, 24 up, 25 down.
//
// Each sample adds seeded white noise of the device's typical accuracy
// (times the noise fault's factor) and rounds to its resolution. Beyond
// the device's reach (or with the "far" fault) the sample is FAR, below
// its minimum ("near") NEAR; with "noecho" there is no target at all (the
// device runs but sends nothing it measured), and "stop" silences it.
// Each device model turns the sample into its own protocol's answer.
//
// Kernel context only (the kernel's events and the bus models).
#pragma once

#include "sim/devices/SensorModel.hpp"
#include "sim/world/Scene.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class RangefinderModel : public SensorModel {
public:
    // Where the sensor sits and looks.
    struct Mount {
        uint8_t orient = 25;   // Rotation code
        Vec3 pos_body_m;       // from the vehicle's reference point, body frame
        double height_m = 0.3; // above the ground at rest (boats: the waterline)
    };
    // What the device can do.
    struct Spec {
        double min_m;
        double max_m;
        double noise_sd_m;   // typical accuracy (1 sigma)
        double resolution_m; // step of the values it sends
        uint32_t period_us;  // between measurements
    };
    enum class Kind : uint8_t { VALID, FAR, NEAR, NO_TARGET };
    struct Sample {
        Kind kind = Kind::NO_TARGET;
        double range_m = 0.0; // VALID: measured; NEAR: the true range
    };

    // name: the fault device name (a literal); scene, clock and truth are
    // borrowed and must outlive the model.
    RangefinderModel(const char *name, const Spec &spec, const Scene &scene,
                     const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);

    void set_mount(const Mount &m) { _mount = m; }
    const Mount &mount() const { return _mount; }
    const Spec &spec() const { return _spec; }
    // Keeps a fault meant for this device: the base's kinds and far, near
    // and noecho. True when kept.
    bool add_rangefinder_fault(const DeviceFault &f);
    // Multiplies the noise (0: ideal, exact to the resolution).
    void set_noise_scale(double k) { _noise_scale = k; }

    // The true range from the sensor to the first surface, m (infinity when
    // nothing is there), at t_us.
    double true_range_m(uint64_t t_us) const;
    // Unit line of sight of a Rotation code in the body frame.
    static Vec3 body_direction(uint8_t orient);

protected:
    // A measurement at t_us, faults applied.
    Sample sample(uint64_t t_us);
    // Silent: stopped, or no target (noecho).
    bool silent(uint64_t t_us);
    bool no_echo(uint64_t t_us) const;

    void on_register_fault(uint8_t, uint8_t) override {}
    void on_fifo_fault() override {}

private:
    bool fault_active(DeviceFault::Kind kind, uint64_t t_us) const;

    const Spec _spec;
    const Scene &_scene;
    Mount _mount;
    double _noise_scale = 1.0;
    std::vector<DeviceFault> _own_faults;
};

} // namespace sim

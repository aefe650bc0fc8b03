/*
 * Provides the measurement that the concrete rangefinders turn into their own protocols. A sample
 * refreshes the fault state, casts a ray through the scene from the mounted sensor, then adds
 * noise and rounds. Range faults are kept in a list here, while other kinds go to the base class.
 */
#include "sim/devices/rangefinder/RangefinderModel.hpp"

#include <cmath>
#include <limits>

namespace sim {

RangefinderModel::RangefinderModel(const char *name, const Spec &spec, const Scene &scene,
                                   const VirtualClockPort &clock, const TruthHistory &truth,
                                   uint64_t run_seed)
    : SensorModel(name, SimSensor::COUNT, clock, truth, run_seed), _spec(spec), _scene(scene)
{
}

bool RangefinderModel::add_rangefinder_fault(const DeviceFault &f)
{
    if (f.device != device_name()) {
        return false;
    }
    if (f.kind == DeviceFault::Kind::FAR || f.kind == DeviceFault::Kind::NEAR ||
        f.kind == DeviceFault::Kind::NOECHO) {
        _own_faults.push_back(f);
        return true;
    }
    return add_fault(f);
}

bool RangefinderModel::fault_active(DeviceFault::Kind kind, uint64_t t_us) const
{
    for (const DeviceFault &f : _own_faults) {
        if (f.kind == kind && f.active_at(t_us)) {
            return true;
        }
    }
    return false;
}

Vec3 RangefinderModel::body_direction(uint8_t orient)
{
    if (orient == 24) {
        return {0.0, 0.0, -1.0}; // up
    }
    if (orient == 25) {
        return {0.0, 0.0, 1.0}; // down
    }
    // 0..7: yaw steps of 45° from forward towards the right.
    const double yaw = double(orient % 8) * M_PI / 4.0;
    return {std::cos(yaw), std::sin(yaw), 0.0};
}

double RangefinderModel::true_range_m(uint64_t t_us) const
{
    const GroundTruth &t = truth_at(t_us);
    // Down is positive in this frame, so the height is subtracted from z. It is added after the
    // rotation and stays vertical when the vehicle tilts, unlike the mount offset.
    const Vec3 origin =
        t.position_ned_m + t.attitude.rotate(_mount.pos_body_m) + Vec3{0.0, 0.0, -_mount.height_m};
    const Vec3 dir = t.attitude.rotate(body_direction(_mount.orient));
    return _scene.range(origin, dir, _spec.max_m);
}

bool RangefinderModel::no_echo(uint64_t t_us) const
{
    return fault_active(DeviceFault::Kind::NOECHO, t_us);
}

bool RangefinderModel::silent(uint64_t t_us)
{
    // Must run first, so that stopped() reflects the faults at t_us.
    update_faults(t_us);
    return stopped() || no_echo(t_us);
}

RangefinderModel::Sample RangefinderModel::sample(uint64_t t_us)
{
    update_faults(t_us);
    Sample s;
    // The order of the checks sets the priority when faults overlap: no echo wins over far, and
    // far over near.
    if (no_echo(t_us)) {
        return s;
    }
    if (fault_active(DeviceFault::Kind::FAR, t_us)) {
        s.kind = Kind::FAR;
        return s;
    }
    const double truth = true_range_m(t_us);
    if (fault_active(DeviceFault::Kind::NEAR, t_us)) {
        s.kind = Kind::NEAR;
        // Half the minimum is certain to lie below the reach: a 0.20 m minimum gives 0.10 m.
        s.range_m = _spec.min_m * 0.5;
        return s;
    }
    if (!std::isfinite(truth)) {
        s.kind = Kind::FAR;
        return s;
    }
    const double noise = rng().normal() * _spec.noise_sd_m * noise_factor() * _noise_scale;
    double measured = truth + noise;
    if (_spec.resolution_m > 0.0) {
        // With a 0.01 m step, 2.344 m becomes 2.34 m; a resolution of 0 skips the rounding.
        measured = std::round(measured / _spec.resolution_m) * _spec.resolution_m;
    }
    // Decided on the true range, so noise cannot flip the kind. A VALID range may therefore fall
    // slightly below min_m or above max_m, and devices with hard limits must clamp it.
    if (truth < _spec.min_m) {
        s.kind = Kind::NEAR;
        s.range_m = truth;
        return s;
    }
    s.kind = Kind::VALID;
    s.range_m = measured < 0.0 ? 0.0 : measured;
    return s;
}

} // namespace sim

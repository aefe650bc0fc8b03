/*
 * Works out where the dock's beacon appears to a camera on the vehicle. sight does the exact
 * geometry for one truth state, and measure runs it on a delayed truth, then applies frame loss
 * and noise. The last good measurement is kept for the freeze fault to repeat.
 */
#include "sim/devices/irlock/LandingTargetCamera.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;
} // namespace

LandingTargetCamera::LandingTargetCamera(const char *device_name, const LandingTargetOption &opt,
                                         const VirtualClockPort &clock, const TruthHistory &truth,
                                         uint64_t run_seed)
    : SensorModel(device_name, SimSensor::COUNT, clock, truth, run_seed), _opt(opt)
{
}

bool LandingTargetCamera::sight(const LandingTargetOption &opt, const GroundTruth &t, Vec3 &image_m)
{
    const Vec3 beacon_ned(opt.north_m, opt.east_m, 0.0);
    const Vec3 cam_body(opt.cam_pos_m[0], opt.cam_pos_m[1], opt.cam_pos_m[2]);
    // The camera position is subtracted after the rotation because it is given in body axes.
    const Vec3 b = t.attitude.rotate_inverse(beacon_ned - t.position_ned_m) - cam_body;
    switch (opt.camera) {
    case LandingTargetOption::Camera::FORWARD:
        image_m = {b.y, b.z, b.x};
        break;
    case LandingTargetOption::Camera::BACK:
        image_m = {-b.y, b.z, -b.x};
        break;
    case LandingTargetOption::Camera::DOWN:
        // Looking down, the top of the image points to the nose. Level, heading north, 5 m up with
        // the beacon 1 m north and the camera at the body origin, b is (1, 0, 5) and the image (0,
        // -1, 5).
        image_m = {b.y, -b.x, b.z};
        break;
    }
    const double range = image_m.length();
    // Comparing with range times the cosine tests the angle without acos or a division by range.
    return image_m.z > 0.0 && range <= LandingTargetOption::RANGE_M &&
           image_m.z >= range * std::cos(LandingTargetOption::FOV_DEG * DEG_TO_RAD);
}

bool LandingTargetCamera::measure(uint64_t now_us, bool noisy, Vec3 &image_m)
{
    update_faults(now_us);
    // Every draw is made whatever happens to the frame.
    const double lost = rng().uniform();
    const double n_right = rng().normal();
    const double n_down = rng().normal();
    const double n_dist = rng().normal();
    if (stopped()) {
        return false;
    }
    // A freeze before the first good measurement reports nothing seen.
    if (frozen()) {
        image_m = _last;
        return _have_last;
    }
    // Early in the run the delayed time is held at 0, since the unsigned subtraction would wrap.
    const uint64_t at = now_us > LATENCY_US ? now_us - LATENCY_US : 0;
    Vec3 v;
    if (!sight(_opt, truth_at(at), v) || lost < _opt.drop) {
        return false;
    }
    if (noisy) {
        const double k = noise_factor();
        const double right = std::atan2(v.x, v.z) + n_right * NOISE_DEG * DEG_TO_RAD * k;
        const double down = std::atan2(v.y, v.z) + n_down * NOISE_DEG * DEG_TO_RAD * k;
        const double dist = v.length() * (1.0 + n_dist * DIST_NOISE * k);
        const Vec3 dir(std::tan(right), std::tan(down), 1.0);
        // Dividing by dir's length makes the noisy distance the length of the result, whatever the
        // angles.
        v = dir * (dist / dir.length());
    }
    image_m = v;
    _last = v;
    _have_last = true;
    return true;
}

} // namespace sim

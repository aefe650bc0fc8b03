/*
 * Turns the simulated truth into what one IMU chip measures, in the chip's own axes. The
 * constructor draws the gyro and accelerometer errors once, and read_at applies them to each new
 * reading with noise from the same seeded generator. The noise size comes from set_sample_rate_hz,
 * so it must be called again whenever the chip's rate changes.
 */
#include "sim/devices/imu/ImuModel.hpp"

#include <cmath>

namespace sim {

namespace {

double component(const Vec3 &v, uint8_t i)
{
    return i == 0 ? v.x : (i == 1 ? v.y : v.z);
}

void set_component(Vec3 &v, uint8_t i, double value)
{
    (i == 0 ? v.x : (i == 1 ? v.y : v.z)) = value;
}

} // namespace

Vec3 ImuMount::board_to_chip(const Vec3 &b) const
{
    return {sign[0] * component(b, axis[0]), sign[1] * component(b, axis[1]),
            sign[2] * component(b, axis[2])};
}

// Undoes board_to_chip, provided axis names each board axis exactly once. With axis {1, 0, 2} and
// sign {1, 1, -1}, board (1, 2, 3) becomes chip (2, 1, -3) and comes back unchanged.
Vec3 ImuMount::chip_to_board(const Vec3 &c) const
{
    Vec3 b;
    for (uint8_t i = 0; i < 3; i++) {
        set_component(b, axis[i], sign[i] * component(c, i));
    }
    return b;
}

ImuModel::ImuModel(const char *device_name, const VirtualClockPort &clock,
                   const TruthHistory &truth, uint64_t run_seed, const ImuMount &mount,
                   const ImuErrorSpec &spec)
    : SensorModel(device_name, SimSensor::IMU, clock, truth, run_seed), _mount(mount),
      _gyro_density(spec.gyro_noise_density), _accel_density(spec.accel_noise_density)
{
    // Drawn in a fixed order, so a chip's errors depend only on the seed.
    const AxisErrorLimits gyro{spec.gyro_bias_max_rad_s, spec.scale_max, spec.misalign_max_rad,
                               0.0};
    const AxisErrorLimits accel{spec.accel_bias_max_m_s2, spec.scale_max, spec.misalign_max_rad,
                                0.0};
    _gyro = gyro.draw(rng());
    _accel = accel.draw(rng());
}

void ImuModel::set_ideal()
{
    _gyro = AxisErrors{};
    _accel = AxisErrors{};
    _gyro_density = 0.0;
    _accel_density = 0.0;
}

void ImuModel::set_gyro_errors(const AxisErrors &e)
{
    // The noise belongs to the sample rate, not to the caller's errors, so e.noise_sd is ignored.
    const double sd = _gyro.noise_sd;
    _gyro = e;
    _gyro.noise_sd = sd;
}

void ImuModel::set_accel_errors(const AxisErrors &e)
{
    const double sd = _accel.noise_sd;
    _accel = e;
    _accel.noise_sd = sd;
}

void ImuModel::set_sample_rate_hz(double rate_hz)
{
    _gyro.noise_sd = _gyro_density * std::sqrt(rate_hz * 0.5);
    _accel.noise_sd = _accel_density * std::sqrt(rate_hz * 0.5);
}

ImuModel::Reading ImuModel::read_at(uint64_t t_us)
{
    // Returning before any draw means a freeze does not advance the generator.
    if (frozen()) {
        return _last;
    }
    const GroundTruth &t = truth_at(t_us);
    Reading r;
    r.gyro_rad_s =
        _gyro.apply(_mount.board_to_chip(t.gyro_rad_s + gyro_step_rad_s()), rng(), noise_factor());
    r.accel_m_s2 = _accel.apply(_mount.board_to_chip(t.accel_body_m_s2), rng(), noise_factor());
    r.temperature_c = die_temperature_c(t);
    _last = r;
    return r;
}

} // namespace sim

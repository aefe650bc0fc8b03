/*
 * Computes what a simulated magnetometer measures and gives the chip models their common I2C
 * register access. A write or read first calls the chip's run_to, so that due conversions land in
 * the registers, then passes bytes one by one to write_reg or read_reg. The chip's conversion
 * calls back into measure_chip_mg, which applies the error chain to the true field and remembers
 * the result for the freeze fault. The register pointer survives between transfers, so a read
 * continues where the last transfer left it.
 */
#include "sim/devices/compass/MagModel.hpp"

#include <cmath>

namespace sim {

namespace {

constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;

// v rotated from the sensor's frame to the board's by roll, pitch, yaw
// (applied in that order), and back (transpose).
Vec3 rotate_rpy(const Vec3 &v, double roll, double pitch, double yaw, bool inverse)
{
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    // R = Rz(yaw) Ry(pitch) Rx(roll)
    const double r[3][3] = {
        {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr},
        {sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr},
        {-sp, cp * sr, cp * cr},
    };
    const double in[3] = {v.x, v.y, v.z};
    double out[3];
    for (int i = 0; i < 3; i++) {
        out[i] = 0.0;
        for (int j = 0; j < 3; j++) {
            // A rotation's inverse is its transpose, so swapping the indices is enough: with yaw
            // 90, (1, 0, 0) becomes (0, 1, 0), and (0, -1, 0) when inverse.
            out[i] += (inverse ? r[j][i] : r[i][j]) * in[j];
        }
    }
    return Vec3(out[0], out[1], out[2]);
}

} // namespace

// Halves round away from zero. Rounding comes before limiting, so v itself has to fit a long.
long clamp_round(double v, long lo, long hi)
{
    const long r = std::lround(v);
    return r < lo ? lo : (r > hi ? hi : r);
}

MagModel::MagModel(const char *device_name, const VirtualClockPort &clock,
                   const TruthHistory &truth, uint64_t run_seed, const int board_to_chip[3][3])
    : SensorModel(device_name, SimSensor::COMPASS, clock, truth, run_seed)
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            _board_to_chip[i][j] = board_to_chip[i][j];
        }
    }
}

Vec3 MagModel::measure_chip_mg(uint64_t t_us)
{
    // A freeze before the first measurement still lets one through, since there is nothing to
    // repeat yet.
    if (frozen() && _have_last) {
        return _last_chip_mg;
    }
    const GroundTruth &t = truth_at(t_us);
    Vec3 f = t.mag_body_gauss * 1000.0;
    // An empty std::function throws when called, hence the test.
    if (_current_a) {
        f += _errors.motor_mg_per_a * _current_a();
    }
    const double in[3] = {f.x, f.y, f.z};
    double si[3];
    for (int i = 0; i < 3; i++) {
        si[i] = _errors.soft_iron[i][0] * in[0] + _errors.soft_iron[i][1] * in[1] +
                _errors.soft_iron[i][2] * in[2];
    }
    f = Vec3(si[0], si[1], si[2]) + _errors.hard_iron_mg;
    // The mount angles turn sensor axes into board axes; the field goes the other way, so the
    // inverse is used.
    f = rotate_rpy(f, _errors.mount_roll_deg * DEG_TO_RAD, _errors.mount_pitch_deg * DEG_TO_RAD,
                   _errors.mount_yaw_deg * DEG_TO_RAD, true);
    f = f * (1.0 + _errors.scale_error);
    const double sd = _errors.noise_sd_mg * noise_factor();
    // With no noise no random numbers are drawn, which leaves the generator's sequence untouched.
    if (sd > 0.0) {
        f += Vec3(rng().normal() * sd, rng().normal() * sd, rng().normal() * sd);
    }
    const double b[3] = {f.x, f.y, f.z};
    double c[3];
    for (int i = 0; i < 3; i++) {
        c[i] =
            _board_to_chip[i][0] * b[0] + _board_to_chip[i][1] * b[1] + _board_to_chip[i][2] * b[2];
    }
    _last_chip_mg = Vec3(c[0], c[1], c[2]);
    _have_last = true;
    return _last_chip_mg;
}

bool MagModel::i2c_write(const uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    update_faults(now);
    if (stopped()) {
        return false;
    }
    // Due conversions run before the new bytes are applied, so they still use the old settings.
    run_to(now);
    if (n == 0) {
        return true;
    }
    _pointer = decode_pointer(data[0]);
    for (uint32_t i = 1; i < n; i++) {
        write_reg(_pointer, data[i]);
        _pointer = next_address(_pointer);
    }
    return true;
}

void MagModel::i2c_read(uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    // Run once per transfer, so a burst cannot mix bytes of two results.
    run_to(now);
    for (uint32_t i = 0; i < n; i++) {
        data[i] = read_reg(_pointer);
        _pointer = next_address(_pointer);
    }
}

} // namespace sim

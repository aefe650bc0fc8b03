/*
 * Gives a simulated chip its own random stream, the error arithmetic of a three-axis sensor and a
 * fault state that follows the virtual clock. The constructor seeds the stream from run seed and
 * name; AxisErrorLimits::draw then takes a chip's fixed errors from it, and AxisErrors::apply
 * spends further numbers on noise. Derived models call update_faults before they consult
 * stopped(), frozen() or noise_factor(), since those getters return only what the last update
 * left.
 */
#include "sim/devices/SensorModel.hpp"

#include "sim/SimConstants.hpp"

#include <cstring>

namespace sim {

uint64_t device_stream_seed(uint64_t run_seed, const char *device_name)
{
    uint64_t h = 14695981039346656037ull;
    for (const char *p = device_name; *p != '\0'; p++) {
        h = (h ^ uint8_t(*p)) * 1099511628211ull;
    }
    uint64_t z = run_seed ^ h;
    // Neighbouring run seeds differ in few bits; these shifts and multiplications spread each
    // difference over the whole word, so the streams do not start alike.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Vec3 AxisErrors::apply(const Vec3 &v, SimRandom &rng, double noise_factor) const
{
    // Small-angle rotation: a misalignment of 0.01 rad about z turns v = (10, 0, 0) into (10, 0.1,
    // 0).
    const Vec3 m = v + misalign_rad.cross(v);
    const double sd = noise_sd * noise_factor;
    // Without noise no random number is taken, so switching noise on or off shifts every later
    // draw from the same stream.
    const Vec3 noise = sd > 0.0 ? Vec3{rng.normal(), rng.normal(), rng.normal()} * sd : Vec3{};
    return Vec3{m.x * (1.0 + scale_error.x), m.y * (1.0 + scale_error.y),
                m.z * (1.0 + scale_error.z)} +
           bias + noise;
}

AxisErrors AxisErrorLimits::draw(SimRandom &rng) const
{
    auto uni = [&rng](double bound) {
        // Braces evaluate left to right, which fixes the order of the x, y and z draws; the same
        // seed must give the same errors.
        return Vec3{(2.0 * rng.uniform() - 1.0) * bound, (2.0 * rng.uniform() - 1.0) * bound,
                    (2.0 * rng.uniform() - 1.0) * bound};
    };
    AxisErrors e;
    e.bias = uni(bias_max);
    e.scale_error = uni(scale_max);
    e.misalign_rad = uni(misalign_max_rad);
    e.noise_sd = noise_sd;
    return e;
}

SensorModel::SensorModel(const char *device_name, SimSensor kind, const VirtualClockPort &clock,
                         const TruthHistory &truth, uint64_t run_seed)
    : _name(device_name), _kind(kind), _clock(clock), _truth(truth),
      _rng(device_stream_seed(run_seed, device_name))
{
}

bool SensorModel::add_fault(const DeviceFault &fault)
{
    if (fault.device != _name) {
        return false;
    }
    _faults.push_back(Pending{fault, false});
    return true;
}

void SensorModel::update_faults(uint64_t now_us)
{
    // Timed effects are rebuilt from nothing on each update, so a fault that has ended needs no
    // undoing.
    _stopped = _truth.world().sensor_failed(_kind);
    _frozen = false;
    _noise_factor = 1.0;
    _gyro_step_rad_s = Vec3{};
    for (Pending &p : _faults) {
        const DeviceFault &f = p.fault;
        switch (f.kind) {
        case DeviceFault::Kind::STOP:
            _stopped = _stopped || f.active_at(now_us);
            break;
        case DeviceFault::Kind::FREEZE:
            _frozen = _frozen || f.active_at(now_us);
            break;
        case DeviceFault::Kind::NOISE:
            if (f.active_at(now_us)) {
                // Overlapping bursts multiply: factors 2 and 3 give 6 times the noise.
                _noise_factor *= f.factor;
            }
            break;
        case DeviceFault::Kind::GYRO:
            if (f.active_at(now_us)) {
                const double step = f.factor * DEG_TO_RAD;
                _gyro_step_rad_s.x += f.code == 0 ? step : 0.0;
                _gyro_step_rad_s.y += f.code == 1 ? step : 0.0;
                _gyro_step_rad_s.z += f.code == 2 ? step : 0.0;
            }
            break;
        case DeviceFault::Kind::REG:
        case DeviceFault::Kind::FIFO:
            // One-off faults fire at the first update at or after start_us, however late that
            // comes, and fired keeps them from repeating.
            if (!p.fired && now_us >= f.start_us) {
                p.fired = true;
                if (f.kind == DeviceFault::Kind::REG) {
                    on_register_fault(f.reg, f.value);
                } else {
                    on_fifo_fault();
                }
            }
            break;
        default:
            break; // not a chip's fault: refused by parse_device_fault
        }
    }
}

} // namespace sim

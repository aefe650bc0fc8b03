/*
 * Runs timed measurements without clock events: a write starts one and notes when it will be done,
 * and finish(), called by later writes and reads, produces the result once that time has passed.
 * _fresh links the two sides, set by a finished measurement and cleared by a read.
 */
#include "sim/devices/airspeed/Ms4525Model.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr double COUNTS_10PCT = 1638.3;
constexpr double COUNTS_SPAN = 13106.4;
constexpr double FULL_SCALE_PSI = 1.0;
constexpr uint8_t STATUS_STALE = 0x80;

uint16_t clamp_round(double v, double lo, double hi)
{
    // Limits before rounding, so the value always fits the unsigned result.
    return uint16_t(std::lround(v < lo ? lo : (v > hi ? hi : v)));
}
} // namespace

Ms4525Model::Ms4525Model(const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed)
    : AirflowModel("ms4525", clock, truth, run_seed, ZERO_MAX_PA, NOISE_SD_PA)
{
}

uint16_t Ms4525Model::pressure_count(double pressure_pa)
{
    const double p_psi = pressure_pa / PSI_TO_PA;
    // 1 psi gives 1638 counts and -1 psi gives 14745.
    const double count =
        COUNTS_10PCT + (FULL_SCALE_PSI - p_psi) * COUNTS_SPAN / (2.0 * FULL_SCALE_PSI);
    return clamp_round(count, 0.0, 16383.0);
}

uint16_t Ms4525Model::temperature_count(double temperature_c)
{
    return clamp_round((temperature_c + 50.0) * 2047.0 / 200.0, 0.0, 2047.0);
}

void Ms4525Model::finish(uint64_t now_us)
{
    if (!_measuring || now_us < _done_us) {
        return;
    }
    _measuring = false;
    // The first measurement is taken even when frozen, so there is a value to hold; later ones
    // only mark the old bytes fresh.
    if (frozen() && _measurements > 1) {
        _fresh = true;
        return;
    }
    // Samples at the instant the conversion ended, not at the possibly much later access.
    const Airflow a = measure_at(_done_us);
    const uint16_t dp = pressure_count(a.q_pa);
    const uint16_t dt = temperature_count(die_temperature_c(truth_at(_done_us)));
    _data[0] = uint8_t((dp >> 8) & 0x3F);
    _data[1] = uint8_t(dp & 0xFF);
    // The 11 bits are left-aligned over two bytes: 25 °C is count 768, sent as 60 00.
    _data[2] = uint8_t(dt >> 3);
    _data[3] = uint8_t((dt & 0x07) << 5);
    _fresh = true;
}

bool Ms4525Model::i2c_write(const uint8_t *, uint32_t)
{
    const uint64_t now = now_us();
    update_faults(now);
    if (stopped()) {
        return false;
    }
    // Collects a finished measurement first; otherwise _measuring would still be set and this
    // request would start nothing. A request during a running conversion is acknowledged without
    // restarting it.
    finish(now);
    if (!_measuring) {
        _measuring = true;
        _done_us = now + CONVERSION_US;
        _measurements++;
    }
    return true;
}

void Ms4525Model::i2c_read(uint8_t *data, uint32_t n)
{
    finish(now_us());
    for (uint32_t i = 0; i < n; i++) {
        data[i] = i < 4 ? _data[i] : 0xFF;
    }
    if (n > 0 && !_fresh) {
        data[0] = uint8_t(data[0] | STATUS_STALE);
    }
    _fresh = false;
}

} // namespace sim

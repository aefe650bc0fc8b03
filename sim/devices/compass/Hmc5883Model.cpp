/*
 * Produces magnetometer readings as big-endian registers, one at a time or periodically, by the
 * mode the host writes. A write to MODE schedules the work; run_to later finishes a due single
 * measurement or steps the clock, and both paths end in convert, which reads gain and bias at that
 * moment. Reading a data byte clears RDY, which the next conversion sets again.
 */
#include "sim/devices/compass/Hmc5883Model.hpp"

#include <cstring>

namespace sim {

namespace {
// Board to chip, by the probe row's mounting.
constexpr int AXES_EXTERNAL[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
constexpr int AXES_INTERNAL[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}};
constexpr double COUNTS_PER_GAUSS[8] = {1370, 1090, 820, 660, 440, 390, 330, 230};
// Configuration A bits 4:2, tenths of a hertz; 7 is reserved (75 Hz here).
constexpr uint32_t RATE_DECI_HZ[8] = {7, 15, 30, 75, 150, 300, 750, 750};
// The self-test's bias field at gain 660 counts per gauss (X, Y, Z).
constexpr double BIAS_COUNTS_660[3] = {696.0, 648.0, 696.0};
constexpr int16_t OVERFLOW = -4096;
constexpr uint8_t STATUS_RDY = 0x01;
} // namespace

Hmc5883Model::Hmc5883Model(const char *device_name, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed, bool external)
    : MagModel(device_name, clock, truth, run_seed, external ? AXES_EXTERNAL : AXES_INTERNAL)
{
    power_on();
}

void Hmc5883Model::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[CONFIG_A] = 0x10;
    _regs[CONFIG_B] = 0x20;
    // This is the single-measurement code, but nothing is pending until MODE is written, so
    // power-on alone yields no result.
    _regs[MODE] = 0x01;
    _regs[0x0A] = 'H';
    _regs[0x0B] = '4';
    _regs[0x0C] = '3';
}

uint32_t Hmc5883Model::continuous_period_us() const
{
    // Rates are in tenths of a hertz, hence ten million: the power-on value 0x10 selects 150,
    // which gives 66666 µs.
    return 10000000u / RATE_DECI_HZ[(_regs[CONFIG_A] >> 2) & 0x07];
}

void Hmc5883Model::convert(uint64_t t_us)
{
    const double counts_per_gauss = COUNTS_PER_GAUSS[_regs[CONFIG_B] >> 5];
    const uint8_t bias = _regs[CONFIG_A] & 0x03;
    double chip[3];
    if (bias == 1 || bias == 2) {
        const double sign = bias == 1 ? 1.0 : -1.0;
        for (int i = 0; i < 3; i++) {
            // At gain 390 with no scale error, X gives 696 * 390 / 660 = 411.3, stored as 411.
            chip[i] =
                sign * BIAS_COUNTS_660[i] * counts_per_gauss / 660.0 * (1.0 + errors().scale_error);
        }
    } else {
        const Vec3 mg = measure_chip_mg(t_us);
        chip[0] = mg.x * counts_per_gauss / 1000.0;
        chip[1] = mg.y * counts_per_gauss / 1000.0;
        chip[2] = mg.z * counts_per_gauss / 1000.0;
    }
    // Register order X, Z, Y; 12-bit range -2048..2047.
    const int order[3] = {0, 2, 1};
    for (int slot = 0; slot < 3; slot++) {
        const double v = chip[order[slot]];
        // The range test uses the unrounded value, so 2047.3 already reports OVERFLOW instead of
        // rounding to 2047.
        const int16_t raw =
            (v > 2047.0 || v < -2048.0) ? OVERFLOW : int16_t(clamp_round(v, -2048, 2047));
        _regs[0x03 + 2 * slot] = uint8_t(uint16_t(raw) >> 8);
        _regs[0x04 + 2 * slot] = uint8_t(uint16_t(raw) & 0xFF);
    }
    _regs[STATUS] |= STATUS_RDY;
}

void Hmc5883Model::run_to(uint64_t now_us)
{
    if (_single_pending && now_us >= _single_done_us) {
        _single_pending = false;
        // The field is sampled at the scheduled end, not at now_us, so a late call does not shift
        // the reading in time.
        convert(_single_done_us);
        _regs[MODE] = 0x03; // idle after a single measurement
    }
    if ((_regs[MODE] & 0x03) == 0x00) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
}

void Hmc5883Model::write_reg(uint8_t addr, uint8_t value)
{
    switch (addr) {
    case CONFIG_A:
    case CONFIG_B:
        _regs[addr] = value;
        break;
    case MODE:
        _regs[addr] = value;
        if ((value & 0x03) == 0x01) {
            _single_pending = true;
            _single_done_us = now_us() + CONVERSION_US;
        } else if ((value & 0x03) == 0x00) {
            // The data rate is taken from CONFIG_A here, at the write that selects continuous
            // mode.
            _clock.restart(now_us(), continuous_period_us());
        }
        break;
    default:
        // Data, status and the ids are read-only.
        break;
    }
}

uint8_t Hmc5883Model::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    if (addr >= 0x03 && addr <= 0x08) {
        _regs[STATUS] &= uint8_t(~STATUS_RDY);
    }
    return v;
}

} // namespace sim

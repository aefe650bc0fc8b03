/*
 * Answers as a magnetometer whose raw registers, put through the compensate functions, give back
 * the simulated field. The chip starts suspended; setting the power bit runs power_on_reset into
 * sleep mode, and OP_MODE then starts either one immediate conversion or periodic ones driven by
 * run_to. convert and the trim registers share TRIM, so a host that reads the trim and compensates
 * recovers the field to within rounding and the raw limits.
 */
#include "sim/devices/compass/Bmm150Model.hpp"

#include <cstring>

namespace sim {

namespace {
// Board to chip: the chip's axes are the board's.
constexpr int AXES[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Data rates of OP_MODE bits 5:3, Hz.
constexpr uint32_t ODR_HZ[8] = {10, 2, 6, 8, 15, 20, 25, 30};
constexpr uint8_t POWER_SOFT_RESET_BITS = 0x82;
constexpr uint8_t RHALL_DATA_READY = 0x01;
constexpr uint8_t OP_MODE_FORCED = 0x01;
constexpr uint8_t OP_MODE_SLEEP = 0x03;
constexpr double MG_PER_UT = 10.0;
} // namespace

// Filled by position in the order Trim declares its fields, which differs from the register order
// in load_trim.
const Bmm150Model::Trim Bmm150Model::TRIM = {
    3,     // dig_x1
    -2,    // dig_y1
    -4,    // dig_x2
    5,     // dig_y2
    24000, // dig_z1
    700,   // dig_z2
    -120,  // dig_z3
    25,    // dig_z4
    29,    // dig_xy1
    -3,    // dig_xy2
    6996,  // dig_xyz1
};

Bmm150Model::Bmm150Model(const char *device_name, const VirtualClockPort &clock,
                         const TruthHistory &truth, uint64_t run_seed)
    : MagModel(device_name, clock, truth, run_seed, AXES)
{
    memset(_regs, 0, sizeof(_regs));
    load_trim();
}

void Bmm150Model::load_trim()
{
    uint8_t *b = &_regs[TRIM_START];
    const Trim &t = TRIM;
    b[0] = uint8_t(t.dig_x1);
    b[1] = uint8_t(t.dig_y1);
    b[5] = uint8_t(uint16_t(t.dig_z4) & 0xFF);
    b[6] = uint8_t(uint16_t(t.dig_z4) >> 8);
    b[7] = uint8_t(t.dig_x2);
    b[8] = uint8_t(t.dig_y2);
    b[11] = uint8_t(uint16_t(t.dig_z2) & 0xFF);
    b[12] = uint8_t(uint16_t(t.dig_z2) >> 8);
    b[13] = uint8_t(t.dig_z1 & 0xFF);
    b[14] = uint8_t(t.dig_z1 >> 8);
    b[15] = uint8_t(t.dig_xyz1 & 0xFF);
    b[16] = uint8_t(t.dig_xyz1 >> 8);
    // Signed words pass through uint16_t to give two's complement bytes: -120 is 0xFF88, stored as
    // 0x88 then 0xFF.
    b[17] = uint8_t(uint16_t(t.dig_z3) & 0xFF);
    b[18] = uint8_t(uint16_t(t.dig_z3) >> 8);
    b[19] = uint8_t(t.dig_xy2);
    b[20] = t.dig_xy1;
}

void Bmm150Model::power_on_reset()
{
    // Every register but the power bit and the trim area to its reset
    // value: sleep mode, 10 Hz, the default repetitions.
    const uint8_t power = _regs[POWER_CONTROL] & 0x01;
    // Stopping short of TRIM_START is what lets the constructor load the trim just once.
    for (unsigned a = 0x40; a < TRIM_START; a++) {
        _regs[a] = 0;
    }
    _regs[CHIP_ID] = 0x32;
    _regs[POWER_CONTROL] = power;
    _regs[OP_MODE] = uint8_t(OP_MODE_SLEEP << 1);
    _regs[0x4E] = 0x07; // interrupt axes enabled
    _regs[RHALL_LSB] = 0;
}

double Bmm150Model::compensate_x(const Trim &t, double raw, double r)
{
    // r is a divisor and must not be zero. With TRIM and r = 6800, x0 is about 472.2, and X comes
    // to about 0.3057 µT a count with an offset of 1.5 µT.
    const double x0 = double(t.dig_xyz1) * 16384.0 / r - 16384.0;
    const double x1 = double(t.dig_xy2) * (x0 * x0 / 268435456.0);
    const double x2 = x1 + x0 * double(t.dig_xy1) / 16384.0;
    const double x3 = double(t.dig_x2) + 160.0;
    const double x4 = raw * ((x2 + 256.0) * x3);
    return (x4 / 8192.0 + double(t.dig_x1) * 8.0) / 16.0;
}

double Bmm150Model::compensate_y(const Trim &t, double raw, double r)
{
    // Y has the same formula as X; putting its two trims in the X places of a copy lets
    // compensate_x serve both.
    Trim ty = t;
    ty.dig_x1 = t.dig_y1;
    ty.dig_x2 = t.dig_y2;
    return compensate_x(ty, raw, r);
}

double Bmm150Model::compensate_z(const Trim &t, double raw, double r)
{
    const double z0 = raw - double(t.dig_z4);
    const double z1 = r - double(t.dig_xyz1);
    const double z2 = double(t.dig_z3) * z1;
    const double z3 = double(t.dig_z1) * r / 32768.0;
    const double z4 = double(t.dig_z2) + z3;
    const double z5 = z0 * 131072.0 - z2;
    return z5 / (z4 * 4.0) / 16.0;
}

void Bmm150Model::convert(uint64_t t_us)
{
    const Vec3 mg = measure_chip_mg(t_us);
    const double r = RHALL;
    // Each axis is linear in its raw value: raw = (want - c(0)) / slope.
    const double sx = compensate_x(TRIM, 1.0, r) - compensate_x(TRIM, 0.0, r);
    const double sy = compensate_y(TRIM, 1.0, r) - compensate_y(TRIM, 0.0, r);
    const double sz = compensate_z(TRIM, 1.0, r) - compensate_z(TRIM, 0.0, r);
    // For 200 mG on X, 20 µT less the 1.5 µT offset is 18.5, and 18.5 / 0.3057 is about 60.5,
    // which rounds to 61.
    const long x = clamp_round((mg.x / MG_PER_UT - compensate_x(TRIM, 0.0, r)) / sx, -4095, 4095);
    const long y = clamp_round((mg.y / MG_PER_UT - compensate_y(TRIM, 0.0, r)) / sy, -4095, 4095);
    const long z = clamp_round((mg.z / MG_PER_UT - compensate_z(TRIM, 0.0, r)) / sz, -16383, 16383);
    // Multiplying left-aligns the value in its word, also when it is negative. 61 becomes 488, or
    // 0x01E8, and the largest X, 4095 * 8 = 32760, still fits an int16.
    const uint16_t ux = uint16_t(int16_t(x * 8));
    const uint16_t uy = uint16_t(int16_t(y * 8));
    const uint16_t uz = uint16_t(int16_t(z * 2));
    const uint16_t ur = uint16_t((RHALL << 2) | RHALL_DATA_READY);
    const uint16_t words[4] = {ux, uy, uz, ur};
    for (int i = 0; i < 4; i++) {
        _regs[DATA_X_LSB + 2 * i] = uint8_t(words[i] & 0xFF);
        _regs[DATA_X_LSB + 2 * i + 1] = uint8_t(words[i] >> 8);
    }
}

void Bmm150Model::run_to(uint64_t now_us)
{
    if (normal_mode()) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
}

void Bmm150Model::write_reg(uint8_t addr, uint8_t value)
{
    const uint64_t now = now_us();
    if (addr == POWER_CONTROL) {
        const bool was_powered = powered();
        // Both bits are needed. The value itself is not stored, so power_on_reset keeps the power
        // bit as it was before the write.
        if ((value & POWER_SOFT_RESET_BITS) == POWER_SOFT_RESET_BITS) {
            power_on_reset();
            return;
        }
        _regs[addr] = uint8_t(value & 0x87);
        // Just the step from off to on resets; writing the power bit again while powered leaves
        // the mode and settings alone.
        if (powered() && !was_powered) {
            power_on_reset();
        } else if (!powered()) {
            // Suspend: the registers lose their contents.
            _regs[OP_MODE] = uint8_t(OP_MODE_SLEEP << 1);
        }
        return;
    }
    if (!powered()) {
        return;
    }
    switch (addr) {
    case OP_MODE: {
        const bool was_normal = normal_mode();
        _regs[addr] = value;
        if (((value >> 1) & 0x03) == OP_MODE_FORCED) {
            // One measurement, then sleep.
            convert(now);
            _regs[addr] = uint8_t((value & ~0x06) | (OP_MODE_SLEEP << 1));
        } else if (normal_mode() && !was_normal) {
            // Entering normal mode starts the sampling phase at this write. The period is cut to
            // whole microseconds: 30 Hz gives 33333.
            _clock.restart(now, 1000000u / ODR_HZ[(value >> 3) & 0x07]);
        } else if (normal_mode()) {
            _clock.period_us = 1000000u / ODR_HZ[(value >> 3) & 0x07];
        }
        break;
    }
    case 0x4D: // interrupt settings
    case 0x4E:
    case 0x4F: // thresholds
    case 0x50:
    case REP_XY:
    case REP_Z:
        _regs[addr] = value;
        break;
    default:
        // Chip id, data, status and trim are read-only.
        break;
    }
}

uint8_t Bmm150Model::read_reg(uint8_t addr)
{
    if (!powered() && addr != POWER_CONTROL) {
        return 0;
    }
    const uint8_t v = _regs[addr];
    // This is the highest data address, so a read going upward has already fetched the ready bit
    // at RHALL_LSB.
    if (addr == RHALL_MSB) {
        _regs[RHALL_LSB] &= uint8_t(~RHALL_DATA_READY);
    }
    return v;
}

} // namespace sim

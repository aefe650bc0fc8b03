/*
 * Produces field samples at the rate chosen in CONTROL1 and keeps the latest one in the data
 * registers. Each bus access calls run_to first, and in continuous mode the sample clock then
 * calls convert for the due sample times. convert raises the ready, skipped and overflow flags,
 * while read_reg clears the first two once data is read. Mode and rate changes reach the clock
 * through write_reg.
 */
#include "sim/devices/compass/Qmc5883lModel.hpp"

#include <cstring>

namespace sim {

namespace {
// Board to chip: chip = (board y, -board x, board z).
constexpr int AXES[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
constexpr uint32_t ODR_HZ[4] = {10, 50, 100, 200};
// RNG: 2 gauss (12000 LSB/gauss), 8 gauss (3000); the other codes are
// reserved and read as 8 gauss here.
constexpr double LSB_PER_GAUSS[4] = {12000.0, 3000.0, 3000.0, 3000.0};
constexpr uint8_t STATUS_DRDY = 0x01;
constexpr uint8_t STATUS_OVL = 0x02;
constexpr uint8_t STATUS_DOR = 0x04;
constexpr uint8_t CONTROL2_SOFT_RST = 0x80;
} // namespace

Qmc5883lModel::Qmc5883lModel(const char *device_name, const VirtualClockPort &clock,
                             const TruthHistory &truth, uint64_t run_seed)
    : MagModel(device_name, clock, truth, run_seed, AXES)
{
    power_on();
}

void Qmc5883lModel::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[0x0C] = 0x01;
    _regs[CHIP_ID] = 0xFF;
}

uint32_t Qmc5883lModel::period_us() const
{
    // Rate code 3 is 200 Hz, a period of 5000 us.
    return 1000000u / ODR_HZ[(_regs[CONTROL1] >> 2) & 0x03];
}

void Qmc5883lModel::convert(uint64_t t_us)
{
    const Vec3 mg = measure_chip_mg(t_us);
    const double lsb_per_mg = LSB_PER_GAUSS[(_regs[CONTROL1] >> 4) & 0x03] / 1000.0;
    const double raw[3] = {mg.x * lsb_per_mg, mg.y * lsb_per_mg, mg.z * lsb_per_mg};
    uint8_t &status = _regs[STATUS];
    if ((status & STATUS_DRDY) != 0) {
        status |= STATUS_DOR; // the previous result was never read
    }
    // Overflow describes the newest sample only, so it is cleared before the axes are checked.
    status &= uint8_t(~STATUS_OVL);
    for (int i = 0; i < 3; i++) {
        // Tested before limiting, which would hide it: at 12 counts per mG, 3000 mG gives 36000,
        // so the flag is set and 32767 stored.
        if (raw[i] > 32767.0 || raw[i] < -32768.0) {
            status |= STATUS_OVL;
        }
        const uint16_t u = uint16_t(int16_t(clamp_round(raw[i], -32768, 32767)));
        _regs[2 * i] = uint8_t(u & 0xFF);
        _regs[2 * i + 1] = uint8_t(u >> 8);
    }
    status |= STATUS_DRDY;
}

void Qmc5883lModel::run_to(uint64_t now_us)
{
    if (continuous()) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
}

void Qmc5883lModel::write_reg(uint8_t addr, uint8_t value)
{
    switch (addr) {
    case CONTROL1: {
        const bool was_continuous = continuous();
        _regs[addr] = value;
        // Entering continuous mode starts a new sample phase; a write that stays in it only
        // changes the period.
        if (continuous() && !was_continuous) {
            _clock.restart(now_us(), period_us());
        } else if (continuous()) {
            _clock.period_us = period_us();
        }
        break;
    }
    case CONTROL2:
        // The reset zeroes CONTROL1, which ends continuous mode.
        if ((value & CONTROL2_SOFT_RST) != 0) {
            power_on();
        } else {
            _regs[addr] = value;
        }
        break;
    case SET_RESET_PERIOD:
    case 0x20:
    case 0x21:
        _regs[addr] = value;
        break;
    default:
        // Data, status, temperature and the id are read-only.
        break;
    }
}

uint8_t Qmc5883lModel::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    // Any single data byte clears both flags, so a burst running on from the data into STATUS
    // finds them clear. Overflow stays until the next conversion.
    if (addr <= 0x05) {
        _regs[STATUS] &= uint8_t(~(STATUS_DRDY | STATUS_DOR));
    }
    return v;
}

} // namespace sim

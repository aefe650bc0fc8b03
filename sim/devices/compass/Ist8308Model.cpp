/*
 * Turns the simulated field into little-endian data registers at a fixed 100 Hz while CNTL2
 * selects continuous mode. write_reg starts the clock, run_to has convert called for the sample
 * times, and read_reg clears the ready flag as data are taken. Whether the chip runs is read from
 * CNTL2 itself, so a soft reset, which zeroes it, also stops sampling.
 */
#include "sim/devices/compass/Ist8308Model.hpp"

#include <cstring>

namespace sim {

namespace {
// Board to chip: chip = (board x, board y, -board z).
constexpr int AXES[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
constexpr uint32_t PERIOD_US = 10000; // 100 Hz
constexpr uint8_t STAT_DRDY = 0x01;
constexpr uint8_t CNTL3_SRST = 0x01;
constexpr uint8_t OSRCNTL = 0x41;
// Counts per mG by CNTL4 bit 0: 6.6 and 13.2 counts per µT.
constexpr double COUNTS_PER_MG[2] = {0.66, 1.32};
} // namespace

Ist8308Model::Ist8308Model(const char *device_name, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed)
    : MagModel(device_name, clock, truth, run_seed, AXES)
{
    power_on();
}

void Ist8308Model::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[WAI] = 0x08;
}

void Ist8308Model::convert(uint64_t t_us)
{
    const Vec3 mg = measure_chip_mg(t_us);
    // The range is looked up for each result: 200 mG gives 132 counts with bit 0 clear and 264
    // with it set.
    const double k = COUNTS_PER_MG[_regs[CNTL4] & 0x01];
    const double raw[3] = {mg.x * k, mg.y * k, mg.z * k};
    for (int i = 0; i < 3; i++) {
        const uint16_t u = uint16_t(int16_t(clamp_round(raw[i], -32768, 32767)));
        _regs[0x11 + 2 * i] = uint8_t(u & 0xFF);
        _regs[0x12 + 2 * i] = uint8_t(u >> 8);
    }
    _regs[STAT] |= STAT_DRDY;
}

void Ist8308Model::run_to(uint64_t now_us)
{
    if (continuous()) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
}

void Ist8308Model::write_reg(uint8_t addr, uint8_t value)
{
    switch (addr) {
    case CNTL2: {
        const bool was_continuous = continuous();
        _regs[addr] = value;
        // Writing the same mode again keeps the sampling phase; the clock restarts just on entry.
        if (continuous() && !was_continuous) {
            _clock.restart(now_us(), PERIOD_US);
        }
        break;
    }
    case CNTL3:
        if ((value & CNTL3_SRST) != 0) {
            power_on();
        } else {
            _regs[addr] = value;
        }
        break;
    case CNTL4:
    case OSRCNTL:
        _regs[addr] = value;
        break;
    default:
        // The id, status and data are read-only.
        break;
    }
}

uint8_t Ist8308Model::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    // One data byte is enough to clear the flag; the data registers keep their values until the
    // next result.
    if (addr >= 0x11 && addr <= 0x16) {
        _regs[STAT] &= uint8_t(~STAT_DRDY);
    }
    return v;
}

} // namespace sim

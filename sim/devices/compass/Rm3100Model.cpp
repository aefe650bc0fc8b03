/*
 * Simulates a magnetometer whose gain follows its cycle-count registers and whose results are 24
 * bits wide. In continuous mode each bus access lets the sample clock run convert for the due
 * sample times before registers are read or written. convert stores the axes and raises
 * data-ready, which read_reg drops when a result byte is read.
 */
#include "sim/devices/compass/Rm3100Model.hpp"

namespace sim {

namespace {
// Board to chip: the chip's axes are the board's.
constexpr int AXES[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
constexpr uint8_t STATUS_DRDY = 0x80;
// Gain per cycle count, LSB per µT (75 at 200 cycles).
constexpr double LSB_PER_UT_PER_CYCLE = 0.375;
constexpr double MG_PER_UT = 10.0;
constexpr uint8_t REVID = 0x36;
} // namespace

Rm3100Model::Rm3100Model(const char *device_name, const VirtualClockPort &clock,
                         const TruthHistory &truth, uint64_t run_seed)
    : MagModel(device_name, clock, truth, run_seed, AXES)
{
    // Big-endian 0x00C8 is 200 cycles. CMM stays zero, so nothing is measured until it is written.
    for (uint8_t axis = 0; axis < 3; axis++) {
        _regs[CCX + 2 * axis] = 0x00;
        _regs[CCX + 2 * axis + 1] = 0xC8;
    }
    _regs[TMRC] = 0x96;
    _regs[REVID] = 0x22;
}

uint32_t Rm3100Model::period_us() const
{
    // 0x92 is 600 Hz (about 1.7 ms); each step up halves the rate.
    const uint8_t code = _regs[TMRC] < 0x92 ? 0x92 : (_regs[TMRC] > 0x9F ? 0x9F : _regs[TMRC]);
    // Codes outside the range were limited above, which keeps the shift between 0 and 13. The
    // power-on code 0x96 shifts by 4: 26672 us, about 37 Hz.
    return uint32_t(1667u << (code - 0x92));
}

void Rm3100Model::convert(uint64_t t_us)
{
    const Vec3 mg = measure_chip_mg(t_us);
    const double v[3] = {mg.x, mg.y, mg.z};
    for (uint8_t axis = 0; axis < 3; axis++) {
        const double cycles = double((_regs[CCX + 2 * axis] << 8) | _regs[CCX + 2 * axis + 1]);
        // 500 mG is 50 µT; times 0.375 and 200 cycles that is 3750 counts. The limits are those of
        // a signed 24-bit value.
        const long raw =
            clamp_round(v[axis] / MG_PER_UT * LSB_PER_UT_PER_CYCLE * cycles, -8388608, 8388607);
        // Keeps the low 24 bits of the two's complement, so -1 is stored as FF FF FF.
        const uint32_t u = uint32_t(raw) & 0xFFFFFFU;
        _regs[MX + 3 * axis] = uint8_t(u >> 16);
        _regs[MX + 3 * axis + 1] = uint8_t(u >> 8);
        _regs[MX + 3 * axis + 2] = uint8_t(u);
    }
    _regs[STATUS] |= STATUS_DRDY;
}

void Rm3100Model::run_to(uint64_t now_us)
{
    if (continuous()) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
}

void Rm3100Model::write_reg(uint8_t addr, uint8_t value)
{
    if (addr == CMM) {
        const bool was = continuous();
        _regs[addr] = value;
        // Only the change from stopped to running restarts the clock; rewriting CMM keeps the
        // sample phase.
        if (continuous() && !was) {
            _clock.restart(now_us(), period_us());
        }
    } else if (addr == TMRC) {
        _regs[addr] = value;
        // Changes the period without a restart; a later start computes it again from TMRC.
        _clock.period_us = period_us();
    } else if (addr >= CCX && addr <= CCX + 5) {
        _regs[addr] = value;
    }
    // The results, status and REVID are read-only.
}

uint8_t Rm3100Model::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    if (addr >= MX && addr <= MX + 8) {
        _regs[STATUS] &= uint8_t(~STATUS_DRDY);
    }
    return v;
}

} // namespace sim

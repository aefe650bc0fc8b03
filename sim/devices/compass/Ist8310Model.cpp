/*
 * Measures once per request: writing the single mode to CNTL1 sets _done_us, and the first run_to
 * at or after that time stores the result, raises DRDY and puts CNTL1 back to stand-by. _busy
 * links the two steps; while it is false, run_to does nothing. Reading a data byte clears DRDY.
 */
#include "sim/devices/compass/Ist8310Model.hpp"

#include <cstring>

namespace sim {

namespace {
// Board to chip: chip = (-board x, board y, board z).
constexpr int AXES[3][3] = {{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
constexpr double COUNTS_PER_MG = 1.0 / 3.0; // 0.3 µT = 3 mG a count
constexpr uint8_t STAT1_DRDY = 0x01;
constexpr uint8_t CNTL1_SINGLE = 0x01;
constexpr uint8_t CNTL2_SRST = 0x01;
constexpr uint8_t AVGCNTL = 0x41;
constexpr uint8_t PDCNTL = 0x42;
} // namespace

Ist8310Model::Ist8310Model(const char *device_name, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed)
    : MagModel(device_name, clock, truth, run_seed, AXES)
{
    power_on();
}

void Ist8310Model::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[WAI] = 0x10;
    // Drops a measurement under way, which would otherwise fill the cleared registers after a soft
    // reset.
    _busy = false;
}

void Ist8310Model::run_to(uint64_t now_us)
{
    if (!_busy || now_us < _done_us) {
        return;
    }
    _busy = false;
    // Sampled at the due time, so the reading does not depend on how late run_to is called.
    const Vec3 mg = measure_chip_mg(_done_us);
    const double raw[3] = {mg.x * COUNTS_PER_MG, mg.y * COUNTS_PER_MG, mg.z * COUNTS_PER_MG};
    for (int i = 0; i < 3; i++) {
        // 200 mG gives 66.7, stored as 67; -300 mG gives -100, or 0xFF9C, stored as 0x9C then
        // 0xFF.
        const uint16_t u = uint16_t(int16_t(clamp_round(raw[i], -32768, 32767)));
        _regs[0x03 + 2 * i] = uint8_t(u & 0xFF);
        _regs[0x04 + 2 * i] = uint8_t(u >> 8);
    }
    _regs[STAT1] |= STAT1_DRDY;
    _regs[CNTL1] = 0; // back to stand-by
}

void Ist8310Model::write_reg(uint8_t addr, uint8_t value)
{
    switch (addr) {
    case CNTL1:
        _regs[addr] = value;
        if ((value & 0x0F) == CNTL1_SINGLE) {
            _busy = true;
            // A second request while one is under way moves the end time, so the two yield one
            // result though _started counts both.
            _done_us = now_us() + CONVERSION_US;
            _started++;
        }
        break;
    case CNTL2:
        if ((value & CNTL2_SRST) != 0) {
            power_on();
        } else {
            _regs[addr] = value;
        }
        break;
    case AVGCNTL:
    case PDCNTL:
        _regs[addr] = value;
        break;
    default:
        // The id, status and data are read-only.
        break;
    }
}

uint8_t Ist8310Model::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    if (addr >= 0x03 && addr <= 0x08) {
        _regs[STAT1] &= uint8_t(~STAT1_DRDY);
    }
    return v;
}

} // namespace sim

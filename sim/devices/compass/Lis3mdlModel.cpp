/*
 * Turns the shared magnetometer measurement into the output and status registers of one chip. Each
 * bus access first brings conversions up to date through run_to, which lets the sample clock call
 * convert for the sample times that are due while the chip is in continuous mode. Register writes
 * choose rate, scale and mode, and restart the clock when its timing has to begin anew. Status
 * bits link the two sides: convert sets them and read_reg clears them.
 */
#include "sim/devices/compass/Lis3mdlModel.hpp"

#include <cstring>

namespace sim {

namespace {
// Board to chip: the chip's axes are the board's.
constexpr int AXES[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// CTRL_REG1 DO[2:0] rates (mHz), and the FAST_ODR rates by OM[1:0] (Hz).
constexpr uint32_t DO_RATE_MHZ[8] = {625, 1250, 2500, 5000, 10000, 20000, 40000, 80000};
constexpr uint32_t FAST_ODR_HZ[4] = {1000, 560, 300, 155};
constexpr uint8_t CTRL1_FAST_ODR = 0x02;
constexpr uint8_t CTRL2_REBOOT = 0x08;
constexpr uint8_t CTRL2_SOFT_RST = 0x04;
constexpr uint8_t STATUS_ZYXDA = 0x08;
constexpr uint8_t STATUS_DA_BITS = 0x0F;
constexpr uint8_t STATUS_OR_BITS = 0xF0;
constexpr uint8_t MD_SINGLE = 0x01;
constexpr uint8_t MD_IDLE = 0x03;
} // namespace

const double Lis3mdlModel::LSB_PER_GAUSS[4] = {6842.0, 3421.0, 2281.0, 1711.0};

Lis3mdlModel::Lis3mdlModel(const char *device_name, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed)
    : MagModel(device_name, clock, truth, run_seed, AXES)
{
    power_on();
}

// Leaves CTRL_REG3 in an idle mode, so conversions stop until a mode is written.
void Lis3mdlModel::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    // Power-on values (register map, "default" column).
    _regs[WHO_AM_I] = 0x3D;
    _regs[CTRL_REG1] = 0x10;
    _regs[CTRL_REG3] = 0x03;
    _regs[0x30] = 0xE8; // INT_CFG
}

uint32_t Lis3mdlModel::period_us() const
{
    const uint8_t c1 = _regs[CTRL_REG1];
    if ((c1 & CTRL1_FAST_ODR) != 0) {
        return 1000000u / FAST_ODR_HZ[(c1 >> 5) & 0x03];
    }
    // Millihertz into microseconds: the power-on CTRL_REG1 of 0x10 gives index 4, 10000 mHz, so
    // 100000 us.
    return uint32_t(1000000000ull / DO_RATE_MHZ[(c1 >> 2) & 0x07]);
}

void Lis3mdlModel::convert(uint64_t t_us)
{
    const Vec3 mg = measure_chip_mg(t_us);
    // At scale code 0 this is 6.842 counts per mG, so 500 mG reads 3421.
    const double lsb_per_mg = LSB_PER_GAUSS[(_regs[CTRL_REG2] >> 5) & 0x03] / 1000.0;
    const long v[3] = {clamp_round(mg.x * lsb_per_mg, -32768, 32767),
                       clamp_round(mg.y * lsb_per_mg, -32768, 32767),
                       clamp_round(mg.z * lsb_per_mg, -32768, 32767)};
    uint8_t &status = _regs[STATUS_REG];
    // Test for an unread result before the new one sets the same bit below, or every conversion
    // would count as an overrun.
    if ((status & STATUS_ZYXDA) != 0) {
        status |= STATUS_OR_BITS;
    }
    for (int i = 0; i < 3; i++) {
        const uint16_t u = uint16_t(int16_t(v[i]));
        _regs[OUT_X_L + 2 * i] = uint8_t(u & 0xFF);
        _regs[OUT_X_L + 2 * i + 1] = uint8_t(u >> 8);
    }
    status |= STATUS_DA_BITS;
}

void Lis3mdlModel::run_to(uint64_t now_us)
{
    if (continuous()) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
}

void Lis3mdlModel::write_reg(uint8_t addr, uint8_t value)
{
    const uint64_t now = now_us();
    switch (addr) {
    case CTRL_REG1:
    case CTRL_REG4:
    case CTRL_REG5:
    case 0x30: // INT_CFG
    case 0x32: // INT_THS_L
    case 0x33: // INT_THS_H
        _regs[addr] = value;
        // Any write here while continuous restarts the sample phase, even with an unchanged value.
        if (addr == CTRL_REG1 && continuous()) {
            _clock.restart(now, period_us());
        }
        break;
    case CTRL_REG2:
        // A reset discards the other bits of the written value.
        if ((value & (CTRL2_SOFT_RST | CTRL2_REBOOT)) != 0) {
            power_on();
            break;
        }
        _regs[addr] = value;
        break;
    case CTRL_REG3: {
        // Taken before the register changes, so that rewriting continuous mode does not disturb
        // the running sample phase.
        const bool was_continuous = continuous();
        _regs[addr] = value;
        if ((value & 0x03) == MD_SINGLE) {
            // One conversion, then idle.
            convert(now);
            _regs[addr] = uint8_t((value & ~0x03) | MD_IDLE);
        } else if (continuous() && !was_continuous) {
            _clock.restart(now, period_us());
        }
        break;
    }
    default:
        // WHO_AM_I, status, outputs and INT_SRC are read-only.
        break;
    }
}

uint8_t Lis3mdlModel::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    // Only the last output byte clears the status, so a burst from OUT_X_L keeps it set until all
    // six bytes are out.
    if (addr == OUT_Z_H) {
        _regs[STATUS_REG] &= uint8_t(~(STATUS_DA_BITS | STATUS_OR_BITS));
    }
    return v;
}

} // namespace sim

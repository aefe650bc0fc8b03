/*
 * Turns the simulated field into register contents that a host reads over I2C as a magnetometer.
 * Writing CNTL2 picks a sampling period, run_to has convert called for the sample times, and
 * convert fills the data and status bytes that read_reg hands out. The register array is the
 * shared state, and the running mode is worked out from CNTL2 whenever it is needed, so a reset
 * that clears the registers also stops sampling.
 */
#include "sim/devices/compass/Ak09916Model.hpp"

#include <cstring>

namespace sim {

namespace {
constexpr double COUNTS_PER_MG = 1.0 / 1.5; // 0.15 µT a count
constexpr double RANGE_COUNTS = 32752.0;    // ±4912 µT
constexpr uint8_t ST1 = 0x10;
constexpr uint8_t ST2 = 0x18;
constexpr uint8_t CNTL2 = 0x31;
constexpr uint8_t CNTL3 = 0x32;
constexpr uint8_t ST1_DRDY = 0x01;
constexpr uint8_t ST1_DOR = 0x02;
constexpr uint8_t ST2_HOFL = 0x08;
} // namespace

// Board to chip. Alone on the board's bus the chip is square to the board;
// alone on an external bus its probe row turns it by yaw 270, inside an
// ICM-20948 by pitch 180 and yaw 90.
const int Ak09916Model::AXES_INTERNAL[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
const int Ak09916Model::AXES_EXTERNAL[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
const int Ak09916Model::AXES_IN_ICM20948[3][3] = {{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}};

Ak09916Model::Ak09916Model(const char *device_name, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed, uint8_t wia2,
                           const int board_to_chip[3][3])
    : MagModel(device_name, clock, truth, run_seed, board_to_chip), _wia2(wia2)
{
    power_on();
}

void Ak09916Model::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[0x00] = 0x48;
    _regs[0x01] = _wia2;
}

bool Ak09916Model::i2c_write(const uint8_t *data, uint32_t n)
{
    if (_on_bus && !_on_bus()) {
        return false;
    }
    return MagModel::i2c_write(data, n);
}

void Ak09916Model::i2c_read(uint8_t *data, uint32_t n)
{
    if (_on_bus && !_on_bus()) {
        // All ones is what a bus with pull-ups gives when no device drives it.
        memset(data, 0xFF, n);
        return;
    }
    MagModel::i2c_read(data, n);
}

uint32_t Ak09916Model::period_us() const
{
    switch (_regs[CNTL2] & 0x1F) {
    case 0x02:
        return 100000;
    case 0x04:
        return 50000;
    case 0x06:
        return 20000;
    case 0x08:
        return 10000;
    default:
        return 0;
    }
}

void Ak09916Model::convert(uint64_t t_us)
{
    const Vec3 mg = measure_chip_mg(t_us);
    const double raw[3] = {mg.x * COUNTS_PER_MG, mg.y * COUNTS_PER_MG, mg.z * COUNTS_PER_MG};
    bool overflow = false;
    for (int i = 0; i < 3; i++) {
        // The flag's limit is tighter than the int16 clamp below: 32760 counts are stored as they
        // are but still set HOFL.
        overflow = overflow || raw[i] > RANGE_COUNTS || raw[i] < -RANGE_COUNTS;
        const uint16_t u = uint16_t(int16_t(clamp_round(raw[i], -32768, 32767)));
        _regs[0x11 + 2 * i] = uint8_t(u & 0xFF);
        _regs[0x12 + 2 * i] = uint8_t(u >> 8);
    }
    // This test must come before DRDY is set below; in the other order each result would look like
    // an overrun.
    if ((_regs[ST1] & ST1_DRDY) != 0) {
        _regs[ST1] |= ST1_DOR;
    }
    _regs[ST1] |= ST1_DRDY;
    // Assigned, not ORed, so HOFL describes the latest result alone.
    _regs[ST2] = overflow ? ST2_HOFL : 0;
}

void Ak09916Model::run_to(uint64_t now_us)
{
    if (period_us() != 0) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
}

void Ak09916Model::write_reg(uint8_t addr, uint8_t value)
{
    switch (addr) {
    case CNTL2: {
        // Taken before the register changes, because period_us() reads it. A start from power-down
        // restarts the clock; a change between two rates alters the period alone.
        const bool was_running = period_us() != 0;
        _regs[addr] = value;
        if (period_us() != 0 && !was_running) {
            _clock.restart(now_us(), period_us());
        } else if (period_us() != 0) {
            _clock.period_us = period_us();
        }
        break;
    }
    case CNTL3:
        if ((value & 0x01) != 0) {
            power_on();
        }
        break;
    default:
        // The ids, status and data are read-only.
        break;
    }
}

uint8_t Ak09916Model::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    // Reading the data bytes without ST2 leaves DRDY set, so the next result raises DOR.
    if (addr == ST2) {
        _regs[ST1] &= uint8_t(~(ST1_DRDY | ST1_DOR));
    }
    return v;
}

} // namespace sim

/*
 * Keeps a register array that conversions fill and SPI transactions read and write. Conversions
 * run only when select() catches up with the clock, so the outputs cannot change halfway through a
 * burst and no latched copy is needed. CTRL_REG1 chooses a continuous rate, and CTRL_REG2 can
 * request a single conversion while that rate is zero. Each stored result raises the data-ready
 * flags, which read_reg() clears.
 */
#include "sim/devices/baro/Lps22hModel.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Output data rates of CTRL_REG1 ODR[2:0], Hz (0: power-down / one-shot).
constexpr uint32_t ODR_HZ[8] = {0, 1, 10, 25, 50, 75, 75, 75};
constexpr uint8_t CTRL1_EN_LPFP = 0x08;
constexpr uint8_t CTRL2_IF_ADD_INC = 0x10;
constexpr uint8_t CTRL2_SWRESET = 0x04;
constexpr uint8_t CTRL2_ONE_SHOT = 0x01;
constexpr uint8_t STATUS_P_DA = 0x01;
constexpr uint8_t STATUS_T_DA = 0x02;
constexpr uint8_t STATUS_P_OR = 0x10;
constexpr uint8_t STATUS_T_OR = 0x20;
// A one-shot conversion takes about this long.
constexpr uint32_t ONE_SHOT_US = 10000;
constexpr double PRESSURE_LSB_PER_PA = 40.96; // 4096 LSB/hPa
constexpr double TEMPERATURE_LSB_PER_C = 100.0;

} // namespace

Lps22hModel::Lps22hModel(const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed)
    : BaroModel("lps22h", clock, truth, run_seed)
{
    power_on();
}

// Address auto-increment is on after a reset, so burst reads work without any setup. The
// transaction state is left alone, since a reset arrives as a write within one.
void Lps22hModel::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[WHO_AM_I] = WHO_AM_I_VALUE;
    _regs[CTRL_REG2] = CTRL2_IF_ADD_INC;
    _continuous = false;
    _one_shot_pending = false;
}

void Lps22hModel::convert(uint64_t t_us)
{
    if (frozen()) {
        // No conversion: the outputs keep their values, no data-ready.
        return;
    }
    // The low-pass setting only lowers the noise from 1.0 to 0.75 Pa; successive samples are not
    // averaged.
    const bool lpf = (_regs[CTRL_REG1] & CTRL1_EN_LPFP) != 0;
    const Reading r = read_at(t_us, lpf ? 0.75 : 1.0, 0.01);
    // 101325 Pa becomes 4150272, or 0x3F5400, stored as 00, 54, 3F from the lowest address. The
    // clamp keeps the 24-bit sign bit clear.
    long p = std::lround(r.pressure_pa * PRESSURE_LSB_PER_PA);
    p = p < 0 ? 0 : (p > 0x7FFFFF ? 0x7FFFFF : p);
    long t = std::lround(r.temperature_c * TEMPERATURE_LSB_PER_C);
    t = t < -32768 ? -32768 : (t > 32767 ? 32767 : t);
    // The overrun bits depend on the ready flags of the previous result, so they are worked out
    // before the flags are set again below.
    uint8_t &status = _regs[STATUS];
    // A result not read before the next one is an overrun.
    status |= uint8_t(((status & STATUS_P_DA) ? STATUS_P_OR : 0) |
                      ((status & STATUS_T_DA) ? STATUS_T_OR : 0));
    _regs[PRESS_OUT_XL] = uint8_t(p & 0xFF);
    _regs[PRESS_OUT_XL + 1] = uint8_t((p >> 8) & 0xFF);
    _regs[PRESS_OUT_H] = uint8_t((p >> 16) & 0xFF);
    const uint16_t tu = uint16_t(int16_t(t));
    _regs[TEMP_OUT_L] = uint8_t(tu & 0xFF);
    _regs[TEMP_OUT_H] = uint8_t(tu >> 8);
    status |= STATUS_P_DA | STATUS_T_DA;
}

void Lps22hModel::run_to(uint64_t now_us)
{
    if (_continuous) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { convert(t); });
    }
    // The request bit clears itself when the conversion time has passed, even if a frozen chip
    // produced no result.
    if (_one_shot_pending && now_us >= _one_shot_us) {
        _one_shot_pending = false;
        _regs[CTRL_REG2] &= uint8_t(~CTRL2_ONE_SHOT);
        convert(_one_shot_us);
    }
}

void Lps22hModel::write_reg(uint8_t addr, uint8_t value, uint64_t now_us)
{
    switch (addr) {
    case CTRL_REG1: {
        _regs[addr] = value;
        const uint32_t odr = ODR_HZ[(value >> 4) & 0x07];
        _continuous = odr != 0;
        if (_continuous) {
            // Every write to CTRL_REG1 with a nonzero rate restarts the sampling clock, even if
            // the rate is unchanged. At 75 Hz the period is 13333 µs after integer division.
            _clock.restart(now_us, 1000000u / odr);
        }
        break;
    }
    case CTRL_REG2:
        // Reset takes priority over the other bits, and the written value is not stored, so the
        // reset bit reads 0 at once.
        if ((value & CTRL2_SWRESET) != 0) {
            power_on();
            break;
        }
        _regs[addr] = value;
        // Ignored while sampling continuously. A second request before the first has finished
        // moves the completion time later.
        if ((value & CTRL2_ONE_SHOT) != 0 && !_continuous) {
            _one_shot_pending = true;
            _one_shot_us = now_us + ONE_SHOT_US;
        }
        break;
    default:
        // The interrupt, threshold and FIFO registers keep what is written;
        // the rest are read-only.
        if (addr == 0x0B || addr == 0x0C || addr == 0x0D || addr == 0x12 || addr == 0x14 ||
            addr == 0x15 || addr == 0x16 || addr == 0x18 || addr == 0x19) {
            _regs[addr] = value;
        }
        break;
    }
}

uint8_t Lps22hModel::read_reg(uint8_t addr)
{
    const uint8_t v = _regs[addr];
    // Reading the high byte marks that result as consumed and clears its ready and overrun flags,
    // so a driver should read it last. Reading STATUS itself clears nothing.
    if (addr == PRESS_OUT_H) {
        _regs[STATUS] &= uint8_t(~(STATUS_P_DA | STATUS_P_OR));
    } else if (addr == TEMP_OUT_H) {
        _regs[STATUS] &= uint8_t(~(STATUS_T_DA | STATUS_T_OR));
    }
    return v;
}

void Lps22hModel::select()
{
    const uint64_t now = now_us();
    update_faults(now);
    run_to(now);
    _selected = true;
    _index = 0;
}

void Lps22hModel::deselect()
{
    _selected = false;
}

uint8_t Lps22hModel::exchange(uint8_t mosi)
{
    if (stopped() || !_selected) {
        return 0xFF;
    }
    const uint32_t index = _index++;
    if (index == 0) {
        _read = (mosi & 0x80) != 0;
        _addr = mosi & 0x7F;
        return 0xFF;
    }
    // The address advances for writes as well as reads, wrapping from 0x7F to 0. With
    // auto-increment off, the same register is accessed repeatedly. The step is taken before the
    // write, so changing that setting affects the following byte.
    const uint8_t a = _addr;
    if ((_regs[CTRL_REG2] & CTRL2_IF_ADD_INC) != 0) {
        _addr = uint8_t((_addr + 1) & 0x7F);
    }
    if (_read) {
        return read_reg(a);
    }
    write_reg(a, mosi, now_us());
    return 0xFF;
}

// Goes through the normal write path, so a fault can change the rate, start a conversion or reset
// the chip, while read-only registers keep their values.
void Lps22hModel::on_register_fault(uint8_t reg, uint8_t value)
{
    write_reg(uint8_t(reg & 0x7F), value, now_us());
}

} // namespace sim

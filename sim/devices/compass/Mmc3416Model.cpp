/*
 * Models a magnetometer whose measurements and capacitor charging are started by register writes
 * and end at a stored deadline. Nothing happens at the deadline itself: the next bus access calls
 * run_to, which finishes whatever has become due. SET and RESET pulses switch the polarity that
 * convert applies to the field but not to the chip offset. A driver therefore has to refill, wait
 * for the charge, pulse and then measure, in that order.
 */
#include "sim/devices/compass/Mmc3416Model.hpp"

#include <cstring>

namespace sim {

namespace {
// Board to chip: chip = (board x, -board y, board z).
constexpr int AXES[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
constexpr double COUNTS_PER_MG = 2.048;
constexpr uint8_t STATUS_DONE = 0x01;
constexpr uint8_t STATUS_CHARGING = 0x02;
constexpr uint8_t CONTROL0_MEASURE = 0x01;
constexpr uint8_t CONTROL0_SET = 0x20;
constexpr uint8_t CONTROL0_RESET = 0x40;
constexpr uint8_t CONTROL0_REFILL = 0x80;
constexpr uint8_t CONTROL1_SW_RESET = 0x80;
} // namespace

const Vec3 Mmc3416Model::DEFAULT_CHIP_OFFSET_MG = {40.0, -25.0, 60.0};

Mmc3416Model::Mmc3416Model(const char *device_name, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed)
    : MagModel(device_name, clock, truth, run_seed, AXES)
{
    power_on();
}

// Also drops a running charge or measurement. The chip offset and the pulse counters are kept.
void Mmc3416Model::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[PRODUCT_ID] = 0x06;
    _polarity = 1.0;
    _charged = false;
    _charging = false;
    _measuring = false;
}

void Mmc3416Model::convert(uint64_t t_us)
{
    const Vec3 mg = measure_chip_mg(t_us);
    const double field[3] = {mg.x, mg.y, mg.z};
    const double offset[3] = {_chip_offset_mg.x, _chip_offset_mg.y, _chip_offset_mg.z};
    for (int i = 0; i < 3; i++) {
        // With offset 40 and field 200 mG, a SET reading is 33260 and a RESET reading 32440; half
        // the difference, 410 counts, is the field alone.
        const double counts = 32768.0 + (offset[i] + _polarity * field[i]) * COUNTS_PER_MG;
        const uint16_t u = uint16_t(clamp_round(counts, 0, 65535));
        _regs[2 * i] = uint8_t(u & 0xFF);
        _regs[2 * i + 1] = uint8_t(u >> 8);
    }
    _regs[STATUS] |= STATUS_DONE;
}

void Mmc3416Model::run_to(uint64_t now_us)
{
    if (_charging && now_us >= _charged_at_us) {
        _charging = false;
        _charged = true;
        _regs[STATUS] &= uint8_t(~STATUS_CHARGING);
    }
    if (_measuring && now_us >= _done_at_us) {
        _measuring = false;
        // Measures at the deadline, not at the time of the access, so a late poll does not shift
        // the sample.
        convert(_done_at_us);
    }
}

void Mmc3416Model::write_reg(uint8_t addr, uint8_t value)
{
    switch (addr) {
    case CONTROL0:
        // Handled before the pulses: a refill marks the capacitor uncharged, so a pulse requested
        // in the same write is ignored. A refill during charging does not move the deadline.
        if ((value & CONTROL0_REFILL) != 0 && !_charging) {
            _charging = true;
            _charged = false;
            _charged_at_us = now_us() + CHARGE_US;
            _regs[STATUS] |= STATUS_CHARGING;
        }
        // A pulse needs a charged capacitor and empties it.
        if ((value & (CONTROL0_SET | CONTROL0_RESET)) != 0 && _charged) {
            _charged = false;
            // SET wins if both pulse bits are written.
            if ((value & CONTROL0_SET) != 0) {
                _polarity = 1.0;
                _set_pulses++;
            } else {
                _polarity = -1.0;
                _reset_pulses++;
            }
        }
        // A start during a running measurement is ignored and keeps its deadline.
        if ((value & CONTROL0_MEASURE) != 0 && !_measuring) {
            _measuring = true;
            _done_at_us = now_us() + MEASURE_US;
            _regs[STATUS] &= uint8_t(~STATUS_DONE);
        }
        // The action bits read back as zero; only the remaining bits are stored.
        _regs[addr] =
            uint8_t(value & ~(CONTROL0_MEASURE | CONTROL0_SET | CONTROL0_RESET | CONTROL0_REFILL));
        break;
    case CONTROL1:
        if ((value & CONTROL1_SW_RESET) != 0) {
            power_on();
        } else {
            _regs[addr] = value;
        }
        break;
    default:
        // Data, status and the id are read-only.
        break;
    }
}

} // namespace sim

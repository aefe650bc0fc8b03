/*
 * Emulates a flat map of registers with 16-bit addresses, whose ranging advances only on bus
 * traffic. Both transfer directions call run_to_now() first, so a due measurement is in the
 * registers before anything is read or changed. measure() stores the result and pulls the ready
 * line low; the firmware releases it through write_reg(). The pointer set by a write is where the
 * next read starts.
 */
#include "sim/devices/rangefinder/VL53L1XModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint16_t FAST_OSC_FREQUENCY = 0x0006;
constexpr uint16_t GPIO_TIO_HV_STATUS = 0x0031;
constexpr uint16_t TIMEOUT_MACROP_A = 0x005E;
constexpr uint16_t VCSEL_PERIOD_A = 0x0060;
constexpr uint16_t VCSEL_PERIOD_B = 0x0063;
constexpr uint16_t SYSTEM_INTERRUPT_CLEAR = 0x0086;
constexpr uint16_t SYSTEM_MODE_START = 0x0087;
constexpr uint16_t RESULT_RANGE_STATUS = 0x0089;
constexpr uint16_t RESULT_FINAL_RANGE_MM = 0x0096;
constexpr uint16_t PHASECAL_VCSEL_START = 0x00D8;
constexpr uint16_t OSC_CALIBRATE_VAL = 0x00DE;
constexpr uint16_t MODEL_ID = 0x010F;
constexpr uint16_t MODULE_TYPE = 0x0110;
constexpr uint8_t MODE_START_CONTINUOUS = 0x40;
constexpr uint8_t MODE_STOP = 0x80;
} // namespace

VL53L1XModel::VL53L1XModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed)
    : RangefinderModel(name, {0.04, 4.0, 0.01, 0.001, PERIOD_US}, scene, clock, truth, run_seed)
{
    _regs[MODEL_ID] = 0xEA;
    _regs[MODULE_TYPE] = 0xCC;
    _regs[FAST_OSC_FREQUENCY] = 0xBC; // 48 256 (×2^-12 MHz)
    _regs[FAST_OSC_FREQUENCY + 1] = 0x80;
    _regs[OSC_CALIBRATE_VAL] = 0x01;
    _regs[OSC_CALIBRATE_VAL + 1] = 0xF4;
    _regs[TIMEOUT_MACROP_A] = 0x01;
    _regs[TIMEOUT_MACROP_A + 1] = 0xCC;
    _regs[VCSEL_PERIOD_A] = 0x0B;
    _regs[VCSEL_PERIOD_B] = 0x09;
    _regs[PHASECAL_VCSEL_START] = 0x0B;
    _regs[GPIO_TIO_HV_STATUS] = 0x03; // line high: nothing ready
}

void VL53L1XModel::measure(uint64_t t_us)
{
    const Sample s = sample(t_us);
    uint16_t raw = 0;
    uint8_t status = STATUS_NO_TARGET;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        // The inverse of the driver's gain: 1000 mm is stored as 1018, and 1018 * 2011 / 2048 =
        // 999.6 leads back to 1000.
        const double r = std::round(s.range_m * 1000.0 * 2048.0 / 2011.0);
        raw = uint16_t(r > 65535.0 ? 65535.0 : r);
        status = STATUS_VALID;
    }
    _regs[RESULT_RANGE_STATUS] = status;
    _regs[RESULT_FINAL_RANGE_MM] = uint8_t(raw >> 8);
    _regs[RESULT_FINAL_RANGE_MM + 1] = uint8_t(raw & 0xFF);
    // Only bit 0 is cleared; the other bits keep what the firmware wrote.
    _regs[GPIO_TIO_HV_STATUS] = uint8_t(_regs[GPIO_TIO_HV_STATUS] & ~0x01U);
}

// Several missed periods yield one measurement, taken at the current time. With _next_us = 50000
// and t = 170000, the next is due at 200000, so the grid set by the start command is kept.
void VL53L1XModel::run_to_now()
{
    const uint64_t t = now_us();
    if (!_ranging || t < _next_us) {
        return;
    }
    _next_us += (t - _next_us) / PERIOD_US * PERIOD_US + PERIOD_US;
    measure(t);
}

void VL53L1XModel::write_reg(uint16_t r, uint8_t v)
{
    // The bound must be tested before any access, because a burst can run past the end of _regs.
    if (r >= MAP_SIZE || r == MODEL_ID || r == MODULE_TYPE || r == RESULT_RANGE_STATUS ||
        r == RESULT_FINAL_RANGE_MM || r == RESULT_FINAL_RANGE_MM + 1) {
        return; // read-only or beyond the map
    }
    // Other values change no state but are still stored at the end, as the two known ones are. A
    // repeated start sets the next measurement a full period ahead, and a stop leaves the last
    // result readable.
    if (r == SYSTEM_MODE_START) {
        if (v == MODE_START_CONTINUOUS) {
            _ranging = true;
            _next_us = now_us() + PERIOD_US;
        } else if (v == MODE_STOP) {
            _ranging = false;
        }
    }
    // The write itself counts, not its value, and nothing is stored at this address. As the mode
    // register comes next, a burst of 01 40 from here releases the line and then starts ranging.
    if (r == SYSTEM_INTERRUPT_CLEAR) {
        _regs[GPIO_TIO_HV_STATUS] = uint8_t(_regs[GPIO_TIO_HV_STATUS] | 0x01U);
        return;
    }
    if (r == GPIO_TIO_HV_STATUS) {
        // The line's level stays the chip's own.
        _regs[r] = uint8_t((v & ~0x01U) | (_regs[r] & 0x01U));
        return;
    }
    _regs[r] = v;
}

bool VL53L1XModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent(now_us()) && !no_echo(now_us())) {
        return false; // stopped; without a target it still answers
    }
    if (n < 1) {
        return true;
    }
    // Before the writes, so that an interrupt clear in this transfer also covers a measurement
    // that was already due.
    run_to_now();
    // One address byte alone (another driver's 8-bit probe) names a
    // register beyond the map: it reads zeros.
    _pointer = n == 1 ? uint16_t(data[0] << 8) : uint16_t(data[0] << 8 | data[1]);
    for (uint32_t i = 2; i < n; i++) {
        write_reg(uint16_t(_pointer + i - 2), data[i]);
    }
    return true;
}

void VL53L1XModel::i2c_read(uint8_t *data, uint32_t n)
{
    // Once per transfer, so status and range bytes read in one burst belong to the same
    // measurement. Addresses beyond the map read as zero through get().
    run_to_now();
    for (uint32_t i = 0; i < n; i++) {
        data[i] = get(_pointer);
        _pointer = uint16_t(_pointer + 1);
    }
}

} // namespace sim

/*
 * Emulates a paged register map whose ranging advances only when the bus is used. Each transfer
 * first calls run_to_now(), which posts a measurement if one is due, and then works from the
 * shared register pointer. Writes go through write_reg(), where some addresses start, stop or
 * acknowledge ranging; reads go straight to the selected page.
 */
#include "sim/devices/rangefinder/VL53L0XModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint8_t SYSRANGE_START = 0x00;
constexpr uint8_t SYSTEM_INTERRUPT_CLEAR = 0x0B;
constexpr uint8_t RESULT_INTERRUPT_STATUS = 0x13;
constexpr uint8_t RESULT_RANGE_MM = 0x1E;
constexpr uint8_t SPAD_HANDSHAKE = 0x83;
constexpr uint8_t PAGE_SELECT = 0xFF;
constexpr uint8_t NEW_SAMPLE = 0x07;
} // namespace

VL53L0XModel::VL53L0XModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
                           const TruthHistory &truth, uint64_t run_seed)
    : RangefinderModel(name, {0.03, 2.0, 0.03, 0.001, PERIOD_US}, scene, clock, truth, run_seed)
{
    _page0[0xC0] = 0xEE;
    _page0[0xC1] = 0xAA;
    _page1[0x91] = 0x3C;
    _page1[0x92] = 0x80 | 5; // five aperture SPADs
    for (uint8_t i = 0; i < 6; i++) {
        _page0[0xB0 + i] = 0xFF;
    }
    _page0[0x50] = 0x06; // pre-range VCSEL period 14 PCLKs
    _page0[0x51] = 0x00;
    _page0[0x52] = 0x96;
    _page0[0x70] = 0x04; // final-range VCSEL period 10 PCLKs
    _page0[0x71] = 0x01;
    _page0[0x72] = 0xFE;
    _page0[0x46] = 0x25;
    _page0[0x01] = 0xFF;
}

// The page selector itself is always taken from page 0; otherwise the firmware could not switch
// back once another page was selected.
uint8_t &VL53L0XModel::reg(uint8_t r)
{
    return _page0[PAGE_SELECT] != 0x00 && r != PAGE_SELECT ? _page1[r] : _page0[r];
}

void VL53L0XModel::measure(uint64_t t_us)
{
    const Sample s = sample(t_us);
    uint16_t mm = NO_TARGET_MM;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        const double r = std::round(s.range_m * 1000.0);
        mm = uint16_t(r > double(NO_TARGET_MM) ? double(NO_TARGET_MM) : r);
    }
    // Results go to page 0 directly rather than through reg(), so a measurement lands there
    // whichever page is selected.
    _page0[RESULT_RANGE_MM] = uint8_t(mm >> 8);
    _page0[RESULT_RANGE_MM + 1] = uint8_t(mm & 0xFF);
    _page0[RESULT_INTERRUPT_STATUS] = NEW_SAMPLE;
}

// Catches up without events: at most one measurement is made, and the next due time stays on the
// period grid. With _next_us = 33000 and t = 100000, two whole periods are skipped and the next is
// due at 132000.
void VL53L0XModel::run_to_now()
{
    const uint64_t t = now_us();
    if (!_continuous || t < _next_us) {
        return;
    }
    // Measurements nobody read are overwritten by the latest.
    _next_us += (t - _next_us) / PERIOD_US * PERIOD_US + PERIOD_US;
    measure(t);
}

void VL53L0XModel::write_reg(uint8_t r, uint8_t v)
{
    // Only on page 0 does this address control ranging; on the other page it is an ordinary
    // register. Bit 0 is tested first, so 0x03 takes a single measurement and leaves continuous
    // mode as it was.
    if (r == SYSRANGE_START && _page0[PAGE_SELECT] == 0x00) {
        _page0[r] = v;
        if ((v & 0x01) != 0) {
            measure(now_us()); // a single measurement
        } else if ((v & 0x02) != 0) {
            _continuous = true;
            _next_us = now_us() + PERIOD_US;
        } else {
            _continuous = false;
        }
        return;
    }
    if (r == SYSTEM_INTERRUPT_CLEAR && _page0[PAGE_SELECT] == 0x00) {
        // The value written does not matter, and the result bytes stay readable after the clear.
        _page0[RESULT_INTERRUPT_STATUS] = 0;
        return;
    }
    if (r == 0xC0 || r == 0xC1 || r == RESULT_INTERRUPT_STATUS) {
        return; // read-only
    }
    if (r == SPAD_HANDSHAKE) {
        // Written 0 to ask for the SPAD info: the chip sets it once ready.
        reg(r) = v == 0x00 ? 0x01 : v;
        return;
    }
    reg(r) = v;
}

bool VL53L0XModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent(now_us()) && !no_echo(now_us())) {
        return false; // stopped; without a target it still answers
    }
    if (n < 1) {
        return true;
    }
    run_to_now();
    // A write of one byte only sets the pointer for a later read. With more bytes the pointer
    // stays at the first address, since the loop does not move it.
    _pointer = data[0];
    for (uint32_t i = 1; i < n; i++) {
        write_reg(uint8_t(_pointer + i - 1), data[i]);
    }
    return true;
}

void VL53L0XModel::i2c_read(uint8_t *data, uint32_t n)
{
    // Done once before the loop, so a burst read of both range bytes cannot mix two measurements.
    run_to_now();
    for (uint32_t i = 0; i < n; i++) {
        data[i] = reg(_pointer);
        _pointer = uint8_t(_pointer + 1);
    }
}

} // namespace sim

/*
 * Serves a 128-byte register file over I2C. A write sets _pointer and stores what follows; a read
 * copies out from _pointer and moves it on. measure() puts a fresh sample into the two distance
 * registers, called either by the acquire command or by a read in free-running mode. Until the
 * first measurement the distance reads 0.
 */
#include "sim/devices/rangefinder/LidarLiteModel.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint8_t ACQ_COMMAND = 0x00;
constexpr uint8_t DISTANCE_HIGH = 0x0F;
constexpr uint8_t OUTER_LOOP_COUNT = 0x11;
constexpr uint8_t HW_VERSION = 0x41;
constexpr uint8_t SW_VERSION = 0x4F;
constexpr uint8_t MEASURE = 0x04;
constexpr uint8_t FREE_RUNNING = 0xFF;
constexpr uint32_t FREE_RUN_PERIOD_US = 10000;
} // namespace

LidarLiteModel::LidarLiteModel(const char *name, Generation gen, const Scene &scene,
                               const VirtualClockPort &clock, const TruthHistory &truth,
                               uint64_t run_seed)
    : RangefinderModel(name, {0.05, 40.0, 0.025, 0.01, FREE_RUN_PERIOD_US}, scene, clock, truth,
                       run_seed)
{
    // The second generation reports hardware versions above 0x14.
    switch (gen) {
    case Generation::V2:
        _regs[HW_VERSION] = 0x15;
        _regs[SW_VERSION] = 0x06;
        break;
    case Generation::V3:
        _regs[HW_VERSION] = 0x08;
        _regs[SW_VERSION] = 0x02;
        break;
    case Generation::V3HP:
        _regs[HW_VERSION] = 0x0A;
        _regs[SW_VERSION] = 0x04;
        break;
    }
}

void LidarLiteModel::measure()
{
    const uint64_t t = now_us();
    _last_measure_us = t;
    const Sample s = sample(t);
    double cm = FAR_CM;
    if (s.kind == Kind::VALID || s.kind == Kind::NEAR) {
        cm = std::round(s.range_m * 100.0);
        cm = cm > double(FAR_CM) ? double(FAR_CM) : cm;
    }
    const uint16_t v = uint16_t(cm);
    // 12.34 m is 1234 cm, 0x04D2, stored as 0x04 then 0xD2.
    _regs[DISTANCE_HIGH] = uint8_t(v >> 8);
    _regs[DISTANCE_HIGH + 1] = uint8_t(v & 0xFF);
}

bool LidarLiteModel::i2c_write(const uint8_t *data, uint32_t n)
{
    if (silent(now_us()) && !no_echo(now_us())) {
        return false; // stopped; without a target it still answers
    }
    if (n < 1) {
        return true;
    }
    // Bit 7 is masked off, so 0x8F and 0x0F name the same register and the index stays inside
    // _regs.
    _pointer = uint8_t(data[0] & 0x7F);
    for (uint32_t i = 1; i < n; i++) {
        const uint8_t reg = uint8_t((_pointer + i - 1) & 0x7F);
        if (reg == HW_VERSION || reg == SW_VERSION || reg == DISTANCE_HIGH ||
            reg == DISTANCE_HIGH + 1) {
            continue; // read-only
        }
        _regs[reg] = data[i];
        // Measured inside the loop, so the result is ready when the write returns; later bytes of
        // the same write are stored after it.
        if (reg == ACQ_COMMAND && data[i] == MEASURE) {
            measure();
        }
    }
    return true;
}

void LidarLiteModel::i2c_read(uint8_t *data, uint32_t n)
{
    // Free running needs no timer: a read that starts at the high distance byte measures if the
    // last result is at least 10 ms old. A read starting at the low byte does not, so it returns
    // the half that belongs to the stored high byte.
    if (_pointer == DISTANCE_HIGH && _regs[OUTER_LOOP_COUNT] == FREE_RUNNING &&
        now_us() - _last_measure_us >= FREE_RUN_PERIOD_US) {
        measure();
    }
    for (uint32_t i = 0; i < n; i++) {
        data[i] = _regs[_pointer];
        // The pointer carries over to the next read and wraps from 127 to 0, so a distance must be
        // addressed again before each read.
        _pointer = uint8_t((_pointer + 1) & 0x7F);
    }
}

} // namespace sim

/*
 * Turns the truth's pressure and temperature into the raw counts that the chip's own compensation
 * would turn back into them, and serves them over a command-then-read bus protocol. i2c_write
 * keeps the last command and starts conversions; i2c_read answers whatever command was kept. No
 * event marks the end of a conversion: both bus calls run finish, which closes one whose deadline
 * has passed and computes its result. The raw values come from EXAMPLE_C, not from _prom, so a
 * changed PROM word shifts what a reader computes while the counts stay right for the example
 * words.
 */
#include "sim/devices/baro/Ms5611Model.hpp"

#include <cmath>

namespace sim {

namespace {

constexpr uint8_t CMD_RESET = 0x1E;
constexpr uint8_t CMD_ADC_READ = 0x00;
constexpr uint8_t CMD_CONVERT_D1 = 0x40;
constexpr uint8_t CMD_CONVERT_D2 = 0x50;
constexpr uint8_t CMD_PROM_READ = 0xA0;
// OSR 256, 512, 1024, 2048, 4096: maximum conversion time (µs) and typical
// RMS resolution.
constexpr uint32_t CONVERSION_US[5] = {600, 1170, 2280, 4540, 9040};
constexpr double PRESSURE_NOISE_PA[5] = {6.5, 4.2, 2.7, 1.8, 1.2};
constexpr double TEMPERATURE_NOISE_C[5] = {0.012, 0.008, 0.005, 0.003, 0.002};
constexpr double RAW_MAX = 16777215.0;

} // namespace

const uint16_t Ms5611Model::EXAMPLE_C[6] = {40127, 36924, 23317, 23282, 33464, 28312};

// Feeds the sixteen bytes high byte first through a 16-bit remainder: cnt 2 takes the high byte of
// word 1, cnt 3 its low byte. The code ends up in the top four bits. It works on a copy, so the
// caller's word 7 keeps its low byte.
uint8_t Ms5611Model::crc4(const uint16_t prom[8])
{
    uint16_t words[8];
    for (int k = 0; k < 8; k++) {
        words[k] = prom[k];
    }
    words[7] &= 0xFF00;
    unsigned rem = 0;
    for (int cnt = 0; cnt < 16; cnt++) {
        rem ^= (cnt % 2 == 1) ? (words[cnt >> 1] & 0x00FFu) : unsigned(words[cnt >> 1] >> 8);
        for (int bit = 8; bit > 0; bit--) {
            rem = (rem & 0x8000u) ? ((rem << 1) ^ 0x3000u) : (rem << 1);
            rem &= 0xFFFFu;
        }
    }
    return uint8_t((rem >> 12) & 0x0F);
}

Ms5611Model::Ms5611Model(const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed)
    : BaroModel("ms5611", clock, truth, run_seed)
{
    _prom[0] = 0x0000;
    for (int k = 0; k < 6; k++) {
        _prom[k + 1] = EXAMPLE_C[k];
    }
    _prom[7] = 0;
    _prom[7] = crc4(_prom);
}

void Ms5611Model::compensate(const uint16_t c[6], double d1, double d2, double &pressure_pa,
                             double &temperature_c)
{
    // Temperatures here are in hundredths of a degree. With EXAMPLE_C, d2 = 8566784 gives dt 0 and
    // 20.00 °C; 10000 counts more add 10000 x 28312 / 8388608 = 33.75, so 20.34 °C.
    const double dt = d2 - double(c[4]) * 256.0;
    double temp = 2000.0 + dt * double(c[5]) / 8388608.0;
    double off = double(c[1]) * 65536.0 + double(c[3]) * dt / 128.0;
    double sens = double(c[0]) * 32768.0 + double(c[2]) * dt / 256.0;
    // Each correction is zero where its branch begins, so the curve has no jump at 20 °C or -15
    // °C.
    if (temp < 2000.0) {
        const double t2 = dt * dt / 2147483648.0;
        double off2 = 5.0 * (temp - 2000.0) * (temp - 2000.0) / 2.0;
        double sens2 = 5.0 * (temp - 2000.0) * (temp - 2000.0) / 4.0;
        if (temp < -1500.0) {
            off2 += 7.0 * (temp + 1500.0) * (temp + 1500.0);
            sens2 += 11.0 * (temp + 1500.0) * (temp + 1500.0) / 2.0;
        }
        // temp is corrected last because off2, sens2 and the -15 °C test all go by the first-order
        // value.
        temp -= t2;
        off -= off2;
        sens -= sens2;
    }
    pressure_pa = (d1 * sens / 2097152.0 - off) / 32768.0;
    temperature_c = temp / 100.0;
}

double Ms5611Model::raw_d2(const uint16_t c[6], double temperature_c)
{
    double lo = 0.0, hi = RAW_MAX;
    // Sixty halvings shrink the 24-bit range to about 2^-36 of a count. A temperature outside the
    // range converges on 0 or RAW_MAX instead of failing.
    for (int i = 0; i < 60; i++) {
        const double mid = 0.5 * (lo + hi);
        double p = 0.0, t = 0.0;
        compensate(c, 0.0, mid, p, t);
        if (t < temperature_c) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

double Ms5611Model::raw_d1(const uint16_t c[6], double pressure_pa, double d2)
{
    // P is linear in D1: two evaluations give its offset and slope.
    double p0 = 0.0, p1 = 0.0, t = 0.0;
    // d2 must be the count that goes with this pressure, since it sets both offset and slope. With
    // EXAMPLE_C and dt 0, p0 is -73848 Pa and the slope about 0.0191 Pa per count, so 100000 Pa
    // needs roughly 9.086 million counts.
    compensate(c, 0.0, d2, p0, t);
    compensate(c, 1.0, d2, p1, t);
    return (pressure_pa - p0) / (p1 - p0);
}

// osr_index must be 0 to 4, which i2c_write checks. A new start drops an unread result and
// replaces a conversion still running.
void Ms5611Model::start_conversion(bool pressure, uint8_t osr_index, uint64_t now_us)
{
    _converting = true;
    _pressure = pressure;
    _osr_index = osr_index;
    _done_us = now_us + CONVERSION_US[osr_index];
    _result_ready = false;
    _conversions++;
}

void Ms5611Model::finish(uint64_t now_us)
{
    if (!_converting || now_us < _done_us) {
        return;
    }
    _converting = false;
    _result_ready = true;
    // While frozen the last counts are reused, but the first conversion still takes a reading so
    // that there is something to repeat.
    if (!frozen() || !_have_last) {
        // Sampled at the deadline, not at now_us, so the result does not depend on how late the
        // bus asks.
        const Reading r =
            read_at(_done_us, PRESSURE_NOISE_PA[_osr_index], TEMPERATURE_NOISE_C[_osr_index]);
        _last_d2 = raw_d2(EXAMPLE_C, r.temperature_c);
        _last_d1 = raw_d1(EXAMPLE_C, r.pressure_pa, _last_d2);
        _have_last = true;
    }
    const double raw = _pressure ? _last_d1 : _last_d2;
    _result = uint32_t(std::lround(raw < 0.0 ? 0.0 : (raw > RAW_MAX ? RAW_MAX : raw)));
}

bool Ms5611Model::i2c_write(const uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    update_faults(now);
    if (stopped()) {
        return false;
    }
    // Closes a due conversion before the command below can overwrite its deadline or cancel it.
    finish(now);
    if (n == 0) {
        return true;
    }
    const uint8_t cmd = data[0];
    _command = cmd;
    if (cmd == CMD_RESET) {
        _converting = false;
        _result_ready = false;
    } else if ((cmd & 0xF0) == CMD_CONVERT_D1 || (cmd & 0xF0) == CMD_CONVERT_D2) {
        // The OSR index sits in bits 1 to 3: 0x48 gives 4, hence 9040 µs. 0x4A would give 5 and an
        // odd code is no command, so both are refused.
        const uint8_t osr = uint8_t((cmd & 0x0F) >> 1);
        if ((cmd & 0x01) != 0 || osr > 4) {
            return false;
        }
        start_conversion((cmd & 0xF0) == CMD_CONVERT_D1, osr, now);
    } else if (cmd != CMD_ADC_READ && (cmd & 0xF1) != CMD_PROM_READ) {
        return false;
    }
    return true;
}

void Ms5611Model::i2c_read(uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    finish(now);
    uint32_t value = 0;
    uint32_t width = 2;
    if (_command == CMD_ADC_READ) {
        width = 3;
        // A forced value goes out even with no conversion done, and uses up a waiting result as
        // well.
        if (_force_next) {
            _force_next = false;
            value = _forced_result;
            _result_ready = false;
        } else if (_result_ready) {
            value = _result;
            _result_ready = false;
        }
    } else if ((_command & 0xF1) == CMD_PROM_READ) {
        // 0xA6 >> 1 is 0x53, whose low three bits select word 3.
        value = _prom[(_command >> 1) & 0x07];
    }
    // Most significant byte first, over 3 bytes for the ADC and 2 otherwise; bytes past the width
    // read 0xFF.
    for (uint32_t i = 0; i < n; i++) {
        data[i] = i < width ? uint8_t(value >> (8 * (width - 1 - i))) : 0xFF;
    }
}

void Ms5611Model::on_register_fault(uint8_t reg, uint8_t value)
{
    // The PROM is the only addressable memory: word reg / 2, the byte
    // given taking the place of its low byte.
    const uint8_t k = uint8_t((reg >> 1) & 0x07);
    _prom[k] = uint16_t((_prom[k] & 0xFF00) | value);
}

} // namespace sim

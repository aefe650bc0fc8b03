/*
 * Works backwards from the true pressure and temperature to the raw ADC values that, with the PROM
 * coefficients, compensate to them. A convert command sets a deadline, finish() computes the raw
 * values once it has passed, and the ADC read hands the result out once. A read answers according
 * to the last command byte, so the write before it decides what it returns.
 */
#include "sim/devices/airspeed/Ms5525Model.hpp"

#include "sim/devices/baro/Ms5611Model.hpp"

#include <cmath>

namespace sim {

namespace {
constexpr uint8_t CMD_RESET = 0x1E;
constexpr uint8_t CMD_ADC_READ = 0x00;
constexpr uint8_t CMD_CONVERT_D1 = 0x40;
constexpr uint8_t CMD_CONVERT_D2 = 0x50;
constexpr uint8_t CMD_PROM_READ = 0xA0;
constexpr uint32_t CONVERSION_US[5] = {600, 1170, 2280, 4540, 9040};
constexpr double RAW_MAX = 16777215.0;
constexpr double PSI_E4_TO_PA = 0.68947572932; // 6894.757 Pa per psi / 10^4
// 2^n of the part's exponents Q1..Q6.
constexpr double Q1 = 32768.0, Q2 = 131072.0, Q3 = 128.0, Q4 = 32.0, Q5 = 128.0, Q6 = 2097152.0;
} // namespace

// Serves both the PROM contents and the inverse formulas; the two must agree, or compensated
// readings would no longer match the truth.
const uint16_t Ms5525Model::PART_C[6] = {36820, 32780, 21012, 20418, 29826, 25412};

Ms5525Model::Ms5525Model(const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed)
    : AirflowModel("ms5525", clock, truth, run_seed, ZERO_MAX_PA, NOISE_SD_PA)
{
    for (int k = 0; k < 6; k++) {
        _prom[k + 1] = PART_C[k];
    }
    // Word 7: the factory's bits above, the CRC-4 in the low nibble.
    _prom[7] = 0x5A00;
    // The CRC comes last, with the other words in place and the low nibble still zero to receive
    // it.
    _prom[7] = uint16_t(_prom[7] | Ms5611Model::crc4(_prom));
}

// Forward formula, the counterpart of raw_d1 and raw_d2. With dt = 0 the temperature is 2000
// hundredths, that is 20 °C.
void Ms5525Model::compensate(const uint16_t c[6], double d1, double d2, double &pressure_pa,
                             double &temperature_c)
{
    const double dt = d2 - double(c[4]) * Q5;
    const double temp = 2000.0 + dt * double(c[5]) / Q6;
    const double off = double(c[1]) * Q2 + double(c[3]) * dt / Q4;
    const double sens = double(c[0]) * Q1 + double(c[2]) * dt / Q3;
    pressure_pa = (d1 * sens / 2097152.0 - off) / 32768.0 * PSI_E4_TO_PA;
    temperature_c = temp / 100.0;
}

double Ms5525Model::raw_d2(const uint16_t c[6], double temperature_c)
{
    // Solves the temperature line of compensate for d2: at 20 °C the second term vanishes and
    // PART_C gives 29826 x 128 = 3817728.
    return double(c[4]) * Q5 + (temperature_c * 100.0 - 2000.0) * Q6 / double(c[5]);
}

// d2 must be the raw value for the same temperature, because offset and sensitivity both shift
// with it. With PART_C, 0 Pa at 20 °C gives about 7468185.
double Ms5525Model::raw_d1(const uint16_t c[6], double pressure_pa, double d2)
{
    const double dt = d2 - double(c[4]) * Q5;
    const double off = double(c[1]) * Q2 + double(c[3]) * dt / Q4;
    const double sens = double(c[0]) * Q1 + double(c[2]) * dt / Q3;
    return (pressure_pa / PSI_E4_TO_PA * 32768.0 + off) * 2097152.0 / sens;
}

void Ms5525Model::finish(uint64_t now_us)
{
    if (!_converting || now_us < _done_us) {
        return;
    }
    _converting = false;
    _result_ready = true;
    // Either kind of conversion renews both raw values, since d1 depends on d2. A frozen chip
    // reuses the last pair, once it has one.
    if (!frozen() || !_have_last) {
        const Airflow a = measure_at(_done_us);
        _last_d2 = raw_d2(PART_C, die_temperature_c(truth_at(_done_us)));
        _last_d1 = raw_d1(PART_C, a.q_pa, _last_d2);
        _have_last = true;
    }
    const double raw = _pressure ? _last_d1 : _last_d2;
    // The lower limit of 1 keeps a real result distinct from the 0 that a read without a result
    // returns; the upper one is the largest 24-bit value.
    _result = uint32_t(std::lround(raw < 1.0 ? 1.0 : (raw > RAW_MAX ? RAW_MAX : raw)));
}

bool Ms5525Model::i2c_write(const uint8_t *data, uint32_t n)
{
    const uint64_t now = now_us();
    update_faults(now);
    if (stopped()) {
        return false;
    }
    // Settles an expired conversion before the command can cancel or replace it, so its sample and
    // noise draw still take place.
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
        // Bits 1 to 3 select the conversion time: 0x48 gives index 4, 9040 us. Odd codes and
        // indexes above 4 are refused, which also keeps the table access in range.
        const uint8_t osr = uint8_t((cmd & 0x0F) >> 1);
        if ((cmd & 0x01) != 0 || osr > 4) {
            return false;
        }
        _converting = true;
        _pressure = (cmd & 0xF0) == CMD_CONVERT_D1;
        // A new conversion replaces one still running and discards an unread result.
        _done_us = now + CONVERSION_US[osr];
        _result_ready = false;
    } else if (cmd != CMD_ADC_READ && (cmd & 0xF1) != CMD_PROM_READ) {
        return false;
    }
    return true;
}

void Ms5525Model::i2c_read(uint8_t *data, uint32_t n)
{
    finish(now_us());
    uint32_t value = 0;
    uint32_t width = 2;
    if (_command == CMD_ADC_READ) {
        width = 3;
        // A read before the conversion ends, or a second read of the same result, returns 0.
        if (_result_ready) {
            value = _result;
            _result_ready = false;
        }
    } else if ((_command & 0xF1) == CMD_PROM_READ) {
        // Bits 1 to 3 of the command are the word number: 0xA6 reads word 3.
        value = _prom[(_command >> 1) & 0x07];
    }
    for (uint32_t i = 0; i < n; i++) {
        // High byte first; bytes beyond the value's width read 0xFF.
        data[i] = i < width ? uint8_t(value >> (8 * (width - 1 - i))) : 0xFF;
    }
}

} // namespace sim

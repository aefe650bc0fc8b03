/*
 * Simulates the chip lazily: nothing runs between transactions, and select() catches up by running
 * the measurements that have fallen due, each at its own time. A measurement takes a noisy
 * reading, inverts the compensation to get raw values, filters them and stores them in the
 * register array. exchange() then serves the bytes of the transaction from that array, with the
 * data registers taken from a copy latched at select(). Writes to the control registers go through
 * write_reg() to restart(), which sets the time of the next result.
 */
#include "sim/devices/baro/Bmp280Model.hpp"

#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Oversampling counts of the osrs_t / osrs_p settings (000 skips the
// measurement; 101 and above are x16).
constexpr uint8_t OVERSAMPLING[8] = {0, 1, 2, 4, 8, 16, 16, 16};
// Typical RMS noise per measurement at x1, x2, x4, x8, x16: pressure in Pa,
// temperature in °C (datasheet noise tables, IIR filter off).
constexpr double PRESSURE_NOISE_PA[5] = {2.62, 1.64, 1.23, 1.01, 0.82};
constexpr double TEMPERATURE_NOISE_C[5] = {0.005, 0.004, 0.003, 0.003, 0.002};
// Standby times of t_sb, µs.
constexpr uint32_t STANDBY_US[8] = {500, 62500, 125000, 250000, 500000, 1000000, 2000000, 4000000};
// IIR filter coefficients of the filter setting.
constexpr uint8_t FILTER_COEFF[8] = {1, 2, 4, 8, 16, 16, 16, 16};
// The largest 20-bit result, and the upper end of both bisections.
constexpr uint32_t RAW_MAX = (1u << 20) - 1;
// The value of a skipped or not yet run measurement.
constexpr uint32_t RAW_RESET = 0x80000;

// Maps an oversampling count to its row in the noise tables: 1 gives 0, 8 gives 3, 16 gives 4. A
// skipped measurement (0) also gives 0, which keeps the index valid.
int noise_index(uint8_t count)
{
    int i = 0;
    while (i < 4 && (1u << i) < count) {
        i++;
    }
    return i;
}

} // namespace

const Bmp280Model::Trimming Bmp280Model::EXAMPLE_TRIMMING = {
    27504, 26435, -1000, 36477, -10685, 3024, 2855, 140, -7, 15500, -14600, 6000,
};

Bmp280Model::Bmp280Model(const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed)
    : BaroModel("bmp280", clock, truth, run_seed)
{
    power_on();
}

// Also runs on a reset command in the middle of a transaction, so the SPI state and the write
// counter are left alone. Clearing ctrl_meas puts the chip in sleep mode.
void Bmp280Model::power_on()
{
    memset(_regs, 0, sizeof(_regs));
    _regs[REG_ID] = CHIP_ID;
    const Trimming &t = EXAMPLE_TRIMMING;
    const uint16_t words[12] = {t.t1,           uint16_t(t.t2), uint16_t(t.t3), t.p1,
                                uint16_t(t.p2), uint16_t(t.p3), uint16_t(t.p4), uint16_t(t.p5),
                                uint16_t(t.p6), uint16_t(t.p7), uint16_t(t.p8), uint16_t(t.p9)};
    // Trimming words are stored low byte first, in the order of the Trimming fields.
    for (int k = 0; k < 12; k++) {
        _regs[REG_CALIB00 + 2 * k] = uint8_t(words[k] & 0xFF);
        _regs[REG_CALIB00 + 2 * k + 1] = uint8_t(words[k] >> 8);
    }
    // Sets the top byte of pressure and then of temperature, so both read 0x80000 until the first
    // measurement.
    for (int k = 0; k < 2; k++) {
        _regs[REG_PRESS_MSB + 3 * k] = 0x80;
    }
    _measuring = false;
    _filter_primed = false;
}

// ---------------------------------------------------------------- formulas

double Bmp280Model::compensate_temperature(const Trimming &trim, double adc_t, double &t_fine)
{
    const double var1 = (adc_t / 16384.0 - double(trim.t1) / 1024.0) * double(trim.t2);
    const double d = adc_t / 131072.0 - double(trim.t1) / 8192.0;
    const double var2 = d * d * double(trim.t3);
    t_fine = var1 + var2;
    return t_fine / 5120.0;
}

double Bmp280Model::compensate_pressure(const Trimming &trim, double adc_p, double t_fine)
{
    double var1 = t_fine / 2.0 - 64000.0;
    double var2 = var1 * var1 * double(trim.p6) / 32768.0;
    var2 = var2 + var1 * double(trim.p5) * 2.0;
    var2 = var2 / 4.0 + double(trim.p4) * 65536.0;
    var1 = (double(trim.p3) * var1 * var1 / 524288.0 + double(trim.p2) * var1) / 524288.0;
    var1 = (1.0 + var1 / 32768.0) * double(trim.p1);
    // Avoids a division by zero below.
    if (var1 == 0.0) {
        return 0.0;
    }
    double p = 1048576.0 - adc_p;
    p = (p - var2 / 4096.0) * 6250.0 / var1;
    var1 = double(trim.p9) * p * p / 2147483648.0;
    var2 = p * double(trim.p8) / 32768.0;
    return p + (var1 + var2 + double(trim.p7)) / 16.0;
}

// Sixty halvings narrow the 20-bit range to far below one count. A temperature outside what the
// range can express ends at 0 or RAW_MAX, so the rounded result still fits 20 bits.
double Bmp280Model::raw_temperature(const Trimming &trim, double temperature_c)
{
    double lo = 0.0, hi = double(RAW_MAX);
    for (int i = 0; i < 60; i++) {
        const double mid = 0.5 * (lo + hi);
        double t_fine = 0.0;
        if (compensate_temperature(trim, mid, t_fine) < temperature_c) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

// t_fine must come from the same raw temperature the driver will read, because the pressure
// compensation depends on it.
double Bmp280Model::raw_pressure(const Trimming &trim, double pressure_pa, double t_fine)
{
    double lo = 0.0, hi = double(RAW_MAX);
    for (int i = 0; i < 60; i++) {
        const double mid = 0.5 * (lo + hi);
        // Pressure falls as the raw value rises.
        if (compensate_pressure(trim, mid, t_fine) > pressure_pa) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return 0.5 * (lo + hi);
}

// ---------------------------------------------------------------- timing

uint32_t Bmp280Model::measurement_us() const
{
    const uint8_t ctrl = _regs[REG_CTRL_MEAS];
    const uint32_t os_t = OVERSAMPLING[ctrl >> 5];
    const uint32_t os_p = OVERSAMPLING[(ctrl >> 2) & 0x07];
    return 1000 + 2000 * os_t + (os_p != 0 ? 2000 * os_p + 500 : 0);
}

uint32_t Bmp280Model::cycle_us() const
{
    return measurement_us() + STANDBY_US[_regs[REG_CONFIG] >> 5];
}

// Runs on writes to config as well as ctrl_meas, so either one abandons a measurement in progress
// and starts its time again. The filter history is kept.
void Bmp280Model::restart(uint64_t now_us)
{
    switch (mode()) {
    case 0:
        _measuring = false;
        break;
    case 3:
        _measuring = true;
        // The first result comes one measurement time after the start.
        _clock.period_us = cycle_us();
        _clock.next_us = now_us + measurement_us();
        break;
    // Modes 1 and 2 are both forced mode.
    default:
        _measuring = true;
        _clock.period_us = measurement_us();
        _clock.next_us = now_us + measurement_us();
        break;
    }
}

void Bmp280Model::run_to(uint64_t now_us)
{
    if (!_measuring) {
        return;
    }
    if (mode() == 3) {
        _clock.run_to(now_us, 4, [this](uint64_t t) { measure(t); });
        return;
    }
    // Forced mode: one measurement, then back to sleep.
    if (now_us >= _clock.next_us) {
        // Stamped with the time it finished, not the time of this call. Clearing the mode bits
        // lets a driver see that the chip is asleep again, and this happens even when a frozen
        // chip stored nothing.
        measure(_clock.next_us);
        _regs[REG_CTRL_MEAS] &= 0xFC;
        _measuring = false;
    }
}

void Bmp280Model::measure(uint64_t t_us)
{
    if (frozen()) {
        return;
    }
    const uint8_t ctrl = _regs[REG_CTRL_MEAS];
    const uint8_t os_t = OVERSAMPLING[ctrl >> 5];
    const uint8_t os_p = OVERSAMPLING[(ctrl >> 2) & 0x07];
    const Reading r =
        read_at(t_us, PRESSURE_NOISE_PA[noise_index(os_p)], TEMPERATURE_NOISE_C[noise_index(os_t)]);
    // The temperature is inverted first and its t_fine recomputed from the raw value, so that a
    // driver's own compensation returns the pressure of this reading.
    const double raw_t = raw_temperature(EXAMPLE_TRIMMING, r.temperature_c);
    double t_fine = 0.0;
    (void)compensate_temperature(EXAMPLE_TRIMMING, raw_t, t_fine);
    const double raw_p = raw_pressure(EXAMPLE_TRIMMING, r.pressure_pa, t_fine);
    const double c = FILTER_COEFF[(_regs[REG_CONFIG] >> 2) & 0x07];
    // The first result after power-on seeds the filter, which would otherwise climb slowly from
    // zero. After that, with coefficient 4, an old value of 1000 and a new one of 1040 give 1010.
    if (!_filter_primed || c <= 1.0) {
        _filtered_t = raw_t;
        _filtered_p = raw_p;
        _filter_primed = true;
    } else {
        _filtered_t = (_filtered_t * (c - 1.0) + raw_t) / c;
        _filtered_p = (_filtered_p * (c - 1.0) + raw_p) / c;
    }
    // Splits 20 bits over three registers with the last four at the top of the third: 0x12345 is
    // stored as 12 34 50.
    auto store = [this](uint8_t at, uint32_t raw) {
        _regs[at] = uint8_t(raw >> 12);
        _regs[at + 1] = uint8_t(raw >> 4);
        _regs[at + 2] = uint8_t((raw & 0x0F) << 4);
    };
    // A skipped measurement is filtered like the others, but its registers show the reset value.
    store(REG_PRESS_MSB, os_p != 0 ? uint32_t(std::lround(_filtered_p)) : RAW_RESET);
    store(REG_PRESS_MSB + 3, os_t != 0 ? uint32_t(std::lround(_filtered_t)) : RAW_RESET);
}

// ---------------------------------------------------------------- interface

void Bmp280Model::select()
{
    const uint64_t now = now_us();
    // Faults come first because they can stop or freeze the chip or change its registers, which
    // affects the measurements run next.
    update_faults(now);
    run_to(now);
    // A burst read sees one consistent set of data registers.
    memcpy(_shadow, &_regs[REG_PRESS_MSB], sizeof(_shadow));
    // The measuring bit is set only in the last measurement_us() before a result is due, so it
    // reads 0 during standby. Testing next_us > now first keeps the unsigned subtraction from
    // wrapping. The value is fixed for the whole transaction.
    _regs[REG_STATUS] = uint8_t(
        (_measuring && _clock.next_us > now && _clock.next_us - now < measurement_us()) ? 0x08
                                                                                        : 0x00);
    _selected = true;
    _index = 0;
}

void Bmp280Model::deselect()
{
    _selected = false;
}

uint8_t Bmp280Model::exchange(uint8_t mosi)
{
    if (stopped() || !_selected) {
        return 0xFF;
    }
    const uint32_t index = _index++;
    // On SPI the register address is the control byte with bit 7 replaced
    // by the read/write bit: 1 reads, 0 writes.
    if (index == 0) {
        _read = (mosi & 0x80) != 0;
        _addr = uint8_t(mosi | 0x80);
        return 0xFF;
    }
    if (_read) {
        const uint8_t a = _addr;
        // The address stays in the upper half of the map, where the registers are: 0xFF is
        // followed by 0x80.
        _addr = uint8_t(_addr == 0xFF ? 0x80 : _addr + 1);
        if (a >= REG_PRESS_MSB && a < REG_PRESS_MSB + 6) {
            return _shadow[a - REG_PRESS_MSB];
        }
        return _regs[a];
    }
    // Writes are control/data pairs: odd bytes are data.
    if ((index & 1) == 1) {
        write_reg(_addr, mosi, now_us());
    } else {
        _addr = uint8_t(mosi | 0x80);
    }
    return 0xFF;
}

void Bmp280Model::write_reg(uint8_t addr, uint8_t value, uint64_t now_us)
{
    // Counts writes to read-only registers too.
    _writes++;
    switch (addr) {
    case REG_RESET:
        if (value == RESET_WORD) {
            power_on();
        }
        break;
    case REG_CTRL_MEAS:
    case REG_CONFIG:
        _regs[addr] = value;
        restart(now_us);
        break;
    default:
        // Everything else is read-only.
        break;
    }
}

void Bmp280Model::on_register_fault(uint8_t reg_spi, uint8_t value)
{
    // Faults name the register by its 7-bit SPI address (0x74 is ctrl_meas).
    const uint8_t reg = uint8_t(reg_spi | 0x80);
    // Stored directly, so a fault can change read-only registers and does not count as a write.
    // Timing registers still need a restart to take effect.
    _regs[reg] = value;
    if (reg == REG_CTRL_MEAS || reg == REG_CONFIG) {
        restart(now_us());
    }
}

} // namespace sim

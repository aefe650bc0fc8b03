/*
 * Runs an MS5611 as a repeating cycle of conversions and turns the averaged raw counts into
 * pressure and temperature. init() checks the calibration words and starts the first temperature
 * conversion, so the first timer() call has a result to collect. Each timer() call reads the
 * conversion that _state names, starts the following one and adds the value to _d1 or _d2.
 * update() takes both accumulators under _sem, clears them and passes the means to calculate().
 */
#include "sensors/baro/HK_Baro_MS56XX.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_CRC.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Scheduler.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/WithSemaphore.hpp"

#include <new>

namespace {

constexpr uint8_t PROBE_RETRIES = 10;
constexpr uint8_t RUN_RETRIES = 3;
constexpr uint16_t RESET_WAIT_MS = 4;
// Conversions per cycle: one temperature then four pressures.
constexpr uint8_t CYCLE_STATES = 5;

} // namespace

HK_Baro_MS56XX::HK_Baro_MS56XX(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev)
    : HK_Baro_Backend(baro), _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev))
{
}

HK_Baro_Backend *HK_Baro_MS56XX::probe(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                       MS56XX_TYPE ms56xx_type)
{
    if (ms56xx_type != BARO_MS5611) {
        return nullptr;
    }
    return probe_bus_driver<HK_Baro_MS56XX>(baro,
                                            static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev));
}

bool HK_Baro_MS56XX::send_command(uint8_t cmd)
{
    return _dev->transfer(&cmd, 1, nullptr, 0);
}

// A failed transfer returns 0, the value the chip gives for an unfinished conversion, so timer()
// handles both with one test.
uint32_t HK_Baro_MS56XX::read_adc()
{
    const uint8_t cmd = CMD_ADC_READ;
    uint8_t b[3];
    if (!_dev->transfer(&cmd, 1, b, sizeof(b))) {
        return 0;
    }
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}

bool HK_Baro_MS56XX::read_prom(uint16_t prom[8])
{
    bool all_zero = true;
    for (uint8_t k = 0; k < 8; k++) {
        // The eight words lie two command codes apart: k = 0 sends 0xA0 and k = 7 sends 0xAE.
        const uint8_t cmd = uint8_t(CMD_PROM_READ + 2 * k);
        uint8_t b[2];
        if (!_dev->transfer(&cmd, 1, b, sizeof(b))) {
            return false;
        }
        prom[k] = uint16_t((b[0] << 8) | b[1]);
        all_zero = all_zero && prom[k] == 0;
    }
    // A missing chip on a pulled-down bus reads zeros, whose CRC is zero.
    if (all_zero) {
        return false;
    }
    // The low four bits of the last word hold the stored CRC. They are cleared in a copy before
    // the sum is computed, so the caller's words stay as read.
    const uint16_t stored_crc = prom[7] & 0x000F;
    uint16_t words[8];
    for (uint8_t k = 0; k < 8; k++) {
        words[k] = prom[k];
    }
    words[7] &= 0xFFF0;
    return crc_crc4(words) == stored_crc;
}

bool HK_Baro_MS56XX::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(PROBE_RETRIES);
    uint16_t prom[8] = {};
    bool ok = send_command(CMD_RESET);
    if (ok) {
        // The chip reloads its calibration after a reset, so the PROM must not be read before this
        // wait ends.
        hal.scheduler->delay(RESET_WAIT_MS);
        ok = read_prom(prom);
    }
    if (ok) {
        if (hal.console != nullptr) {
            hal.console->printf("%s found on bus %u address 0x%02x\n", "MS5611",
                                unsigned(_dev->bus_num()), unsigned(_dev->get_bus_address()));
        }
        for (uint8_t k = 1; k <= 6; k++) {
            _c[k] = prom[k];
        }
        ok = send_command(CMD_CONVERT_D2_OSR1024);
    }
    if (ok) {
        _state = 0;
        _d1 = Accumulator();
        _d2 = Accumulator();
        _instance = register_bus_sensor(*_dev, DEVICE_TYPE);
        _dev->set_retries(RUN_RETRIES);
    }
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (ok) {
        (void)_dev->register_periodic_callback(PERIOD_US,
                                               FUNCTOR_BIND_MEMBER(&HK_Baro_MS56XX::timer, void));
    }
    return ok;
}

void HK_Baro_MS56XX::Accumulator::add(uint32_t value, uint32_t limit)
{
    sum += value;
    count++;
    // Halving both fields keeps the mean: at limit 128 the count becomes 64 and the sum half. The
    // sum never passes 128 times a 24-bit value, which stays below 2^31.
    if (count == limit) {
        count = limit / 2;
        sum /= 2;
    }
}

void HK_Baro_MS56XX::timer()
{
    const uint32_t adc = read_adc();
    // A zero result keeps the state, so the same conversion is started again. Otherwise the state
    // advances and wraps from 4 to 0.
    const uint8_t next_state = adc != 0 ? uint8_t((_state + 1) % CYCLE_STATES) : _state;
    if (!send_command(next_state == 0 ? CMD_CONVERT_D2_OSR1024 : CMD_CONVERT_D1_OSR1024)) {
        return;
    }
    // After 0xFFFFFF the next conversion has already been started but _state has not moved, so the
    // value that follows may be of the other kind. Dropping it lets _state catch up with the
    // conversion then in progress.
    if (adc == 0 || adc == 0xFFFFFF) {
        // A failed or disturbed read: this value and the next are suspect.
        _discard_next = true;
        return;
    }
    if (_discard_next) {
        _discard_next = false;
        _state = next_state;
        return;
    }
    // The lock is taken after the bus transfers, so update() does not wait for them.
    WITH_SEMAPHORE(_sem);
    if (_state == 0) {
        _d2.add(adc, D2_WRAP);
    } else if (pressure_ok(float(adc))) {
        _d1.add(adc, D1_WRAP);
    }
    _state = next_state;
}

void HK_Baro_MS56XX::calculate(const uint16_t c[7], float d1, float d2, float &pressure_pa,
                               float &temperature_c)
{
    // Temperatures here are in hundredths of a degree, with dt = 0 meaning 20 °C. With c[6] =
    // 28000 and dt = -300000, temp is about 998.6; the second-order step takes off about 41.9,
    // giving 9.57 °C.
    const float dt = d2 - float(c[5]) * 256.0f;
    float temp = 2000.0f + (dt * float(c[6])) / 8388608.0f;
    float off = float(c[2]) * 65536.0f + (float(c[4]) * dt) / 128.0f;
    float sens = float(c[1]) * 32768.0f + (float(c[3]) * dt) / 256.0f;
    if (temp < 2000.0f) {
        // Second order below 20 °C (datasheet "Second order temperature
        // compensation").
        const float t2 = (dt * dt) / 2147483648.0f;
        const float a = (temp - 2000.0f) * (temp - 2000.0f);
        float off2 = 2.5f * a;
        float sens2 = 1.25f * a;
        if (temp < -1500.0f) {
            const float b = (temp + 1500.0f) * (temp + 1500.0f);
            off2 += 7.0f * b;
            sens2 += 5.5f * b;
        }
        temp -= t2;
        off -= off2;
        sens -= sens2;
    }
    pressure_pa = (d1 * sens / 2097152.0f - off) / 32768.0f;
    temperature_c = temp * 0.01f;
}

void HK_Baro_MS56XX::update()
{
    uint32_t d1_sum = 0;
    uint32_t d1_count = 0;
    uint32_t d2_sum = 0;
    uint32_t d2_count = 0;
    {
        WITH_SEMAPHORE(_sem);
        if (_d1.count == 0) {
            return;
        }
        d1_sum = _d1.sum;
        d1_count = _d1.count;
        d2_sum = _d2.sum;
        d2_count = _d2.count;
        // Copying and clearing under one lock means no sample is lost or counted twice; the
        // arithmetic runs after release.
        _d1 = Accumulator();
        _d2 = Accumulator();
    }
    const float d1 = float(d1_sum) / float(d1_count);
    // Temperature is only one conversion in five, so an update may find none and then uses the
    // previous mean.
    if (d2_count != 0) {
        _last_d2 = float(d2_sum) / float(d2_count);
    }
    float pressure_pa = 0.0f;
    float temperature_c = 0.0f;
    calculate(_c, d1, _last_d2, pressure_pa, temperature_c);
    _copy_to_frontend(_instance, pressure_pa, temperature_c);
}

/*
 * Steps a pressure sensor through single conversions, reading one result and commanding the next
 * on each timer() tick. init() selects an address by a valid PROM, whose coefficients calculate()
 * later uses to compensate the raw values. _last_cmd says what the pending result is, _step what
 * to request next, and _ignore_next that the coming result must be dropped. Pressures are
 * compensated with the latest stored _d2 and added to _sums, which the getters read under _sem.
 */
#include "sensors/airspeed/HK_Airspeed_MS5525.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_CRC.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/WithSemaphore.hpp"

namespace {

constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_INFO = 6;
constexpr uint8_t PROBE_RETRIES = 5;
constexpr uint8_t RUN_RETRIES = 2;
constexpr uint16_t RESET_WAIT_MS = 5;
// One temperature conversion, then four pressure conversions.
constexpr uint8_t CYCLE_STEPS = 5;
// The 1-psi part's result is in units of 0.0001 psi.
constexpr float PSI_E4_TO_PA = 0.68947566f;

} // namespace

HK_Airspeed_MS5525::HK_Airspeed_MS5525(HK_Airspeed &frontend, uint8_t instance,
                                       AddressChoice choice)
    : HK_Airspeed_Backend(frontend, instance), _choice(choice)
{
}

bool HK_Airspeed_MS5525::send_command(uint8_t cmd)
{
    return _dev->transfer(&cmd, 1, nullptr, 0);
}

// Returns the 24-bit result, high byte first. 0 also stands for a failed read, so timer() handles
// both cases by one path.
uint32_t HK_Airspeed_MS5525::read_adc()
{
    uint8_t b[3];
    if (!_dev->read_registers(CMD_ADC_READ, b, sizeof(b))) {
        return 0;
    }
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}

// Resets the chip, waits for it to settle, then reads eight 16-bit words, high byte first, from
// commands 0xA0, 0xA2 up to 0xAE. True only when the checksum matches; init() takes that as proof
// of the sensor.
bool HK_Airspeed_MS5525::read_prom()
{
    if (!send_command(CMD_RESET)) {
        return false;
    }
    hal.scheduler->delay(RESET_WAIT_MS);
    bool all_zero = true;
    for (uint8_t k = 0; k < 8; k++) {
        uint8_t b[2];
        if (!_dev->read_registers(uint8_t(CMD_PROM_READ + 2 * k), b, sizeof(b))) {
            return false;
        }
        _prom[k] = uint16_t((b[0] << 8) | b[1]);
        all_zero = all_zero && _prom[k] == 0;
    }
    // Words that are all zero carry a zero checksum as well, which a CRC starting from zero would
    // accept, so they are refused separately.
    if (all_zero) {
        return false;
    }
    const uint16_t stored = _prom[7] & 0x000F;
    // The stored CRC-4 sits in the low four bits of the last word. It is saved first, then the
    // whole low byte is cleared before the checksum is computed. The word stays altered in _prom,
    // which does no harm as calculate() does not use it.
    _prom[7] &= 0xFF00;
    const uint16_t computed = crc_crc4(_prom);
    if (computed != stored) {
        if (hal.console != nullptr) {
            hal.console->printf("MS5525: CRC mismatch 0x%04x 0x%04x\n", unsigned(stored),
                                unsigned(computed));
        }
        return false;
    }
    return true;
}

bool HK_Airspeed_MS5525::init()
{
    static const uint8_t ADDRESSES[2] = {0x76, 0x77};
    bool found = false;
    for (uint8_t a = 0; a < 2 && !found; a++) {
        // A fixed choice skips the other address; ADDR_AUTO skips neither. Without a bus manager
        // both are skipped, so the "no sensor found" message is still sent.
        if ((_choice == ADDR_1 && a == 1) || (_choice == ADDR_2 && a == 0) ||
            hal.i2c_mgr == nullptr) {
            continue;
        }
        _dev = hal.i2c_mgr->get_device(get_bus(), ADDRESSES[a], 400000, false, 4);
        if (!_dev) {
            continue;
        }
        HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
        if (bus_sem != nullptr) {
            bus_sem->take_blocking();
        }
        _dev->set_retries(PROBE_RETRIES);
        found = read_prom();
        if (bus_sem != nullptr) {
            bus_sem->give();
        }
        if (!found) {
            _dev.reset();
        }
    }
    if (!found) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "MS5525[%u]: no sensor found",
                                     unsigned(_instance));
        return false;
    }
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "MS5525[%u]: Found on bus %u addr 0x%02x",
                                 unsigned(_instance), unsigned(get_bus()),
                                 unsigned(_dev->get_bus_address()));
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    {
        WITH_SEMAPHORE(_sem);
        // The first conversion's command is not recorded: its result (read
        // as D2 by no rule) starts the cycle without being used.
        (void)send_command(CMD_CONVERT_D2_OSR1024);
        // _last_cmd stays -1 here, so the first result matches neither branch in timer(). That
        // tick then requests D2 at step 0.
        _step = 0;
        _command_us = HK_HAL::micros();
    }
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    _dev->set_device_type(DEVICE_TYPE);
    set_bus_id(_dev->get_bus_id());
    _dev->set_retries(RUN_RETRIES);
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Airspeed_MS5525::timer, void));
    return true;
}

// dt is the distance from the reference temperature, and both offset and sensitivity shift with
// it. With c[5] = 30000, c[6] = 8192 and d2 = 3968000, dt is 128000 and temp 2500, or 25 °C. With
// dt = 0, c[1] = c[2] = 32768 and d1 = 8454144, p is 1024, or 0.1024 psi, about 706 Pa.
void HK_Airspeed_MS5525::calculate(const uint16_t c[8], uint32_t d1, uint32_t d2,
                                   float &pressure_pa, float &temperature_c)
{
    // Datasheet "Pressure and temperature calculation", MS5525DSO-pp001DS:
    // the part's Q1..Q6 exponents are 15, 17, 7, 5, 7, 21.
    const float dt = float(d2) - float(c[5]) * 128.0f;
    const float temp = 2000.0f + dt * float(c[6]) / 2097152.0f;
    const float off = float(c[2]) * 131072.0f + float(c[4]) * dt / 32.0f;
    const float sens = float(c[1]) * 32768.0f + float(c[3]) * dt / 128.0f;
    const float p = (float(d1) * sens / 2097152.0f - off) / 32768.0f;
    pressure_pa = p * PSI_E4_TO_PA;
    temperature_c = temp * 0.01f;
}

void HK_Airspeed_MS5525::timer()
{
    const uint32_t now_us = HK_HAL::micros();
    // The unsigned difference stays right when micros() wraps. As a tick comes every 12.5 ms and a
    // conversion is given 10 ms, one tick normally serves one conversion.
    if (now_us - _command_us < CONVERSION_US) {
        return;
    }
    const uint32_t adc = read_adc();
    if (adc == 0) {
        // Read too early or a failed read: repeat the command, and do not
        // trust the next result either.
        if (_last_cmd >= 0 && send_command(uint8_t(_last_cmd))) {
            _command_us = HK_HAL::micros();
        }
        _ignore_next = true;
        return;
    }
    // A dropped result still moves the cycle on to the next command; only its value is lost.
    if (!_ignore_next) {
        if (_last_cmd == CMD_CONVERT_D2_OSR1024) {
            _d2 = adc;
        } else if (_last_cmd == CMD_CONVERT_D1_OSR1024) {
            _d1 = adc;
            float p = 0.0f, t = 0.0f;
            calculate(_prom, _d1, _d2, p, t);
            WITH_SEMAPHORE(_sem);
            _sums.add(p, t, HK_HAL::millis());
        }
    }
    _ignore_next = false;
    // Step 0 asks for temperature, steps 1 to 4 for pressure. At 80 ticks a second without errors
    // that makes 64 pressure samples.
    const uint8_t next = _step == 0 ? CMD_CONVERT_D2_OSR1024 : CMD_CONVERT_D1_OSR1024;
    if (send_command(next)) {
        _last_cmd = next;
        _command_us = HK_HAL::micros();
        _step = uint8_t((_step + 1) % CYCLE_STEPS);
    } else {
        // _step and _last_cmd keep their values, so the same step is requested again after the
        // next result has been dropped.
        _ignore_next = true;
    }
}

bool HK_Airspeed_MS5525::get_differential_pressure(float &pressure_pa)
{
    WITH_SEMAPHORE(_sem);
    return _sums.take_pressure(HK_HAL::millis(), pressure_pa);
}

bool HK_Airspeed_MS5525::get_temperature(float &temperature_c)
{
    WITH_SEMAPHORE(_sem);
    return _sums.take_temperature(HK_HAL::millis(), temperature_c);
}

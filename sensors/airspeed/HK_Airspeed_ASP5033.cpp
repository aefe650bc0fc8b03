/*
 * Reads signed pressure and temperature from an I2C chip and hands them to the front end as
 * averages. init() probes two bus addresses and, on the first that passes confirm_sensor(), starts
 * the periodic timer(). Each timer() call that finds a finished conversion decodes five bytes into
 * _sums, and the two read methods take averages out of it. _sem guards _sums between the bus
 * thread and the main thread.
 */
#include "sensors/airspeed/HK_Airspeed_ASP5033.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/WithSemaphore.hpp"

namespace {

constexpr uint8_t RETRIES = 2;
constexpr float PRESSURE_LSB_PER_PA = 128.0f;
constexpr float TEMPERATURE_LSB_PER_C = 256.0f;

} // namespace

HK_Airspeed_ASP5033::HK_Airspeed_ASP5033(HK_Airspeed &frontend, uint8_t instance)
    : HK_Airspeed_Backend(frontend, instance)
{
}

bool HK_Airspeed_ASP5033::confirm_sensor()
{
    uint8_t v = 0xFF;
    if (!_dev->read_registers(REG_PART_ID_SET, &v, 1) || v != 0) {
        return false;
    }
    if (!_dev->write_register(REG_PART_ID_SET, PART_ID)) {
        return false;
    }
    // Starts from a value that differs from PART_ID, so only the chip's answer can match.
    v = 0;
    return _dev->read_registers(REG_PART_ID, &v, 1) && v == PART_ID;
}

bool HK_Airspeed_ASP5033::init()
{
    static const uint8_t ADDRESSES[2] = {0x6C, 0x6D};
    if (hal.i2c_mgr == nullptr) {
        return false;
    }
    for (uint8_t address : ADDRESSES) {
        _dev = hal.i2c_mgr->get_device(get_bus(), address, 400000, false, 4);
        if (!_dev) {
            continue;
        }
        // The bus stays locked over the whole probe and is given back whether or not the chip
        // answered.
        HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
        if (bus_sem != nullptr) {
            bus_sem->take_blocking();
        }
        (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
        _dev->set_retries(RETRIES);
        const bool found = confirm_sensor();
        if (bus_sem != nullptr) {
            bus_sem->give();
        }
        if (found) {
            // Set before get_bus_id() so that the saved id carries the device type.
            _dev->set_device_type(DEVICE_TYPE);
            set_bus_id(_dev->get_bus_id());
            (void)_dev->register_periodic_callback(
                PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_Airspeed_ASP5033::timer, void));
            return true;
        }
        _dev.reset();
    }
    return false;
}

void HK_Airspeed_ASP5033::decode(const uint8_t b[5], float &pressure_pa, float &temperature_c)
{
    // Signed 24-bit pressure: the three bytes placed in the top of a
    // 32-bit word, then divided back, keeps the sign.
    const int32_t p24 =
        int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8)) / 256;
    const int16_t t16 = int16_t(uint16_t((b[3] << 8) | b[4]));
    // Bytes FF FF 80 make p24 = -128, hence -1 Pa.
    pressure_pa = float(p24) / PRESSURE_LSB_PER_PA;
    // Bytes 19 80 make 6528, hence 25.5 °C.
    temperature_c = float(t16) / TEMPERATURE_LSB_PER_C;
}

void HK_Airspeed_ASP5033::timer()
{
    if (!_dev->write_register(REG_CMD, CMD_MEASURE)) {
        return;
    }
    uint8_t status = 0;
    if (!_dev->read_registers(REG_CMD, &status, 1) || (status & STATUS_DONE) == 0) {
        return;
    }
    uint8_t b[5];
    if (!_dev->read_registers(REG_PRESS_DATA, b, sizeof(b))) {
        return;
    }
    float p = 0.0f, t = 0.0f;
    decode(b, p, t);
    // Locked only after the bus transfers, so a main-thread read never waits for I2C.
    WITH_SEMAPHORE(_sem);
    _sums.add(p, t, HK_HAL::millis());
}

bool HK_Airspeed_ASP5033::get_differential_pressure(float &pressure_pa)
{
    WITH_SEMAPHORE(_sem);
    return _sums.take_pressure(HK_HAL::millis(), pressure_pa);
}

bool HK_Airspeed_ASP5033::get_temperature(float &temperature_c)
{
    WITH_SEMAPHORE(_sem);
    return _sums.take_temperature(HK_HAL::millis(), temperature_c);
}

/*
 * Turns one LPS22H or LPS25H into a barometer instance whose samples are averaged between
 * main-loop updates. init() holds the bus semaphore while it identifies and configures the chip,
 * and only a successful set-up registers the periodic callback. From then on timer() adds
 * pressures to a sum and count, and update() publishes their mean and clears them. _sem guards
 * those fields and the temperature, which the two threads share.
 */
#include "sensors/baro/HK_Baro_LPS2XH.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/WithSemaphore.hpp"

#include <new>

HK_Baro_LPS2XH::HK_Baro_LPS2XH(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev)
    : HK_Baro_Backend(baro), _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev))
{
}

HK_Baro_Backend *HK_Baro_LPS2XH::probe(HK_Baro &baro, HK_HAL::OwnPtr<HK_HAL::Device> dev)
{
    return probe_bus_driver<HK_Baro_LPS2XH>(baro,
                                            static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev));
}

bool HK_Baro_LPS2XH::configure(uint8_t whoami)
{
    if (whoami == WHOAMI_LPS25H) {
        _lps25h = true;
        // The zero written first stops conversions while the other registers change; the active
        // value goes in last. The && chain ends at the first failed write.
        return _dev->write_register(LPS25H_CTRL_REG1, 0x00) &&
               _dev->write_register(LPS25H_CTRL_REG2, 0x00) &&
               _dev->write_register(LPS25H_FIFO_CTRL, 0x01) &&
               _dev->write_register(LPS25H_CTRL_REG1, 0xC0); // active, 25 Hz
    }
    if (whoami == WHOAMI_LPS22H) {
        const bool spi = _dev->bus_type() == HK_HAL::Device::BUS_TYPE_SPI;
        return _dev->write_register(LPS22H_CTRL_REG1, 0x00) &&
               _dev->write_register(LPS22H_CTRL_REG1, LPS22H_CTRL_REG1_VALUE) &&
               _dev->write_register(LPS22H_CTRL_REG2,
                                    spi ? LPS22H_CTRL_REG2_SPI : LPS22H_CTRL_REG2_I2C);
    }
    return false;
}

bool HK_Baro_LPS2XH::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    (void)_dev->set_speed(HK_HAL::Device::SPEED_HIGH);
    if (_dev->bus_type() == HK_HAL::Device::BUS_TYPE_SPI) {
        _dev->set_read_flag(READ_FLAG);
    }
    uint8_t whoami = 0;
    bool ok = _dev->read_registers(REG_WHO_AM_I, &whoami, 1);
    if (ok && hal.console != nullptr) {
        hal.console->printf("LPS2XH whoami 0x%02x\n", unsigned(whoami));
    }
    ok = ok && configure(whoami);
    // Registration needs the chip to be accepted first, so a failed probe takes no sensor
    // instance.
    if (ok) {
        _instance = register_bus_sensor(*_dev, DEVICE_TYPE);
    }
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (ok) {
        (void)_dev->register_periodic_callback(_lps25h ? LPS25H_PERIOD_US : LPS22H_PERIOD_US,
                                               FUNCTOR_BIND_MEMBER(&HK_Baro_LPS2XH::timer, void));
    }
    return ok;
}

void HK_Baro_LPS2XH::timer()
{
    uint8_t status = 0;
    if (!_dev->read_registers(REG_STATUS, &status, 1)) {
        return;
    }
    if ((status & STATUS_T_DA) != 0) {
        uint8_t t[2];
        if (_dev->read_registers(REG_TEMP_OUT_L, t, sizeof(t))) {
            // The cast to int16_t keeps the sign: bytes 0x9C, 0xFF give -100, which is -1.00 °C on
            // the LPS22H.
            const int16_t raw = int16_t(t[0] | (t[1] << 8));
            WITH_SEMAPHORE(_sem);
            // LPS25H: 480 LSB/°C from 42.5 °C; LPS22H: 100 LSB/°C.
            _temperature_c = _lps25h ? float(raw) / 480.0f + 42.5f : float(raw) * 0.01f;
        }
    }
    if ((status & STATUS_P_DA) != 0) {
        uint8_t p[3];
        if (_dev->read_registers(REG_PRESS_OUT_XL, p, sizeof(p))) {
            // The largest 24-bit value times 100 is 1677721500, so the product fits 32 bits. A raw
            // 4150272 gives 101325 Pa.
            const uint32_t raw = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
            // 4096 LSB/hPa, in whole pascals.
            const uint32_t pressure_pa = raw * 100U / 4096U;
            WITH_SEMAPHORE(_sem);
            _pressure_sum += float(pressure_pa);
            _pressure_count++;
        }
    }
}

void HK_Baro_LPS2XH::update()
{
    WITH_SEMAPHORE(_sem);
    // Without a new pressure nothing is published, which also avoids dividing by zero.
    if (_pressure_count == 0) {
        return;
    }
    _copy_to_frontend(_instance, _pressure_sum / float(_pressure_count), _temperature_c);
    _pressure_sum = 0.0f;
    _pressure_count = 0;
}

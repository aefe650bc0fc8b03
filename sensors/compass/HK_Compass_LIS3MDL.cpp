/*
 * Runs a magnetometer on I2C or SPI that converts continuously, with its configuration kept in a
 * table that is guarded while running. init() identifies the chip, writes the table as checked
 * registers under the bus semaphore, registers the compass and then the callback. timer() polls
 * for new data, accumulates it in milligauss for read() to drain, and gives the register check a
 * turn.
 */
#include "sensors/compass/HK_Compass_LIS3MDL.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"

#include <new>

namespace {
// The configuration (datasheet section 7, control registers), each kept
// by the register check.
struct RegValue {
    uint8_t reg;
    uint8_t value;
};
// The number of rows also sizes the register check in init(), so a row added here is both written
// and checked without further changes.
constexpr RegValue CONFIG[] = {
    {HK_Compass_LIS3MDL::REG_CTRL_REG1, 0xFC}, // TEMP_EN, UHP on X/Y, 80 Hz, FAST_ODR off
    {HK_Compass_LIS3MDL::REG_CTRL_REG2, 0x00}, // ±4 gauss
    {HK_Compass_LIS3MDL::REG_CTRL_REG3, 0x00}, // continuous conversion
    {HK_Compass_LIS3MDL::REG_CTRL_REG4, 0x0C}, // UHP on Z
    {HK_Compass_LIS3MDL::REG_CTRL_REG5, 0x40}, // block data update
};
} // namespace

HK_Compass_LIS3MDL::HK_Compass_LIS3MDL(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                       Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_LIS3MDL::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                              bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_LIS3MDL>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                                force_external, rotation);
}

bool HK_Compass_LIS3MDL::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    // Must precede the id read: on SPI the register address needs this flag to mark a read, while
    // I2C uses the plain address.
    if (_dev->bus_type() == HK_HAL::Device::BUS_TYPE_SPI) {
        _dev->set_read_flag(READ_FLAG_SPI);
    }
    _dev->set_retries(10);
    uint8_t whoami = 0;
    bool ok = _dev->read_registers(REG_WHO_AM_I, &whoami, 1) && whoami == WHO_AM_I_VALUE;
    // The check is set up for all five rows before the first write, since each write below passes
    // true to enter its value there. The results are ignored, so a failed configuration write does
    // not fail the start-up.
    if (ok) {
        (void)_dev->setup_checked_registers(uint8_t(sizeof(CONFIG) / sizeof(CONFIG[0])));
        for (const RegValue &rv : CONFIG) {
            // The register check rewrites a value the chip did not take.
            (void)_dev->write_register(rv.reg, rv.value, true);
        }
        _dev->set_retries(3);
    }
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    // Done after the semaphore is released and before the callback exists, because timer() needs
    // the _compass_instance filled in here.
    if (!register_bus_compass(*_dev, DEVICE_TYPE, _rotation, _force_external, _compass_instance)) {
        return false;
    }
    if (hal.console != nullptr) {
        hal.console->printf("Found a LIS3MDL on 0x%x as compass %u\n", unsigned(_dev->get_bus_id()),
                            unsigned(_compass_instance));
    }
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_LIS3MDL::timer, void));
    return true;
}

// The register check at the end runs on every tick, even when no data was ready or a read failed,
// so a chip that lost its configuration and stopped delivering can still be restored.
void HK_Compass_LIS3MDL::timer()
{
    uint8_t status = 0;
    // A failed status read counts as no new data.
    if (_dev->read_registers(REG_STATUS_REG, &status, 1) && (status & STATUS_ZYXDA) != 0) {
        uint8_t d[6];
        if (_dev->read_registers(REG_OUT_X_L, d, sizeof(d))) {
            // Low byte first, in two's complement: bytes 0x00, 0xF0 give 0xF000, which is -4096
            // counts. All three axes keep the chip's sign.
            Vector3<float> field(float(int16_t(uint16_t(d[0] | (d[1] << 8)))),
                                 float(int16_t(uint16_t(d[2] | (d[3] << 8)))),
                                 float(int16_t(uint16_t(d[4] | (d[5] << 8)))));
            field *= MG_PER_LSB;
            accumulate_sample(field, _compass_instance, MAX_SAMPLES);
        }
    }
    (void)_dev->check_next_register();
}

void HK_Compass_LIS3MDL::read()
{
    drain_accumulated_samples(_compass_instance);
}

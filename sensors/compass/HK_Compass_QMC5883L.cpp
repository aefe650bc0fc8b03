/*
 * Polls a magnetometer that measures on its own, so the callback triggers nothing and keeps no
 * state between calls. init() checks and configures the chip under the bus semaphore, registers
 * the compass and then starts timer(), which scales the counts, adapts the axes and accumulates
 * them for read(). A call that finds no result or fails on the bus adds no sample.
 */
#include "sensors/compass/HK_Compass_QMC5883L.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

#include <new>

HK_Compass_QMC5883L::HK_Compass_QMC5883L(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                         Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_QMC5883L::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                               bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_QMC5883L>(
        static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev), force_external, rotation);
}

bool HK_Compass_QMC5883L::_check_whoami()
{
    uint8_t dummy = 0;
    uint8_t id_0c = 0;
    uint8_t id = 0;
    // The first read after power-up may fail; its result does not matter.
    (void)_dev->read_registers(REG_DATA_OUTPUT_X, &dummy, 1);
    // Both ids must match, since 0xFF alone is also what idle I2C lines read as.
    return _dev->read_registers(REG_ID_0C, &id_0c, 1) && id_0c == ID_0C_VALUE &&
           _dev->read_registers(REG_ID, &id, 1) && id == ID_VALUE;
}

bool HK_Compass_QMC5883L::configure()
{
    // The first failed write ends the chain. CONF1 comes last because it starts the continuous
    // measurement, which then runs with the other settings in place.
    return _dev->write_register(REG_FBR, 0x01) && _dev->write_register(REG_20, 0x40) &&
           _dev->write_register(REG_21, 0x01) && _dev->write_register(REG_CONF1, CONF1_VALUE);
}

bool HK_Compass_QMC5883L::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(10);
    const bool ok = _check_whoami() && configure();
    _dev->set_retries(3);
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    if (!register_bus_compass(*_dev, DEVICE_TYPE, _rotation, _force_external, _compass_instance)) {
        return false;
    }
    print_found_on_bus("QMC5883L", _dev->get_bus_id());
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_QMC5883L::timer, void));
    return true;
}

void HK_Compass_QMC5883L::timer()
{
    uint8_t status = 0;
    if (!_dev->read_registers(REG_STATUS, &status, 1) ||
        (status & (STATUS_DRDY | STATUS_DOR)) == 0) {
        return;
    }
    uint8_t d[6];
    if (!_dev->read_registers(REG_DATA_OUTPUT_X, d, sizeof(d))) {
        return;
    }
    // The low byte comes first, and the cast to int16_t restores the sign: 0x18, 0xFC is 0xFC18 =
    // -1000, which the negated x axis turns into +333.3 mG.
    const float x = float(int16_t(uint16_t(d[0] | (d[1] << 8))));
    const float y = float(int16_t(uint16_t(d[2] | (d[3] << 8))));
    const float z = float(int16_t(uint16_t(d[4] | (d[5] << 8))));
    Vector3<float> field(-x * MG_PER_LSB, y * MG_PER_LSB, -z * MG_PER_LSB);
    // An external compass gets this turn on top of the sign changes above, before the sample is
    // accumulated.
    if (is_external(_compass_instance)) {
        field.rotate(ROTATION_YAW_90);
    }
    accumulate_sample(field, _compass_instance, MAX_SAMPLES);
}

void HK_Compass_QMC5883L::read()
{
    drain_accumulated_samples(_compass_instance);
}

/*
 * Finds an AK0991x magnetometer, sets it measuring and turns its raw counts into milligauss
 * samples. init() must finish registration before the periodic callback starts, because timer()
 * files its samples under the instance number obtained there. timer() then feeds the accumulator
 * and read() drains it for the same instance. The ICM-20948 route only prepares the bus and then
 * joins the ordinary probe().
 */
#include "sensors/compass/HK_Compass_AK09916.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

namespace {
constexpr uint8_t ID_TRIES = 5;
constexpr uint8_t ICM_RESET_TRIES = 6;
constexpr uint16_t ICM_RESET_WAIT_MS = 10;
constexpr uint16_t BYPASS_WAIT_MS = 1;

} // namespace

// The cast does the work of std::move: the device handle passes into _dev, and the caller's
// pointer must not be used afterwards.
HK_Compass_AK09916::HK_Compass_AK09916(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                       Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_AK09916::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                              bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_AK09916>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                                force_external, rotation);
}

HK_Compass_Backend *HK_Compass_AK09916::probe_ICM20948(HK_HAL::OwnPtr<HK_HAL::Device> mag_dev,
                                                       HK_HAL::OwnPtr<HK_HAL::Device> icm_dev,
                                                       bool force_external, Rotation rotation)
{
    if (!mag_dev || !icm_dev) {
        return nullptr;
    }
    // Both devices are on one bus: its lock covers the whole dialogue.
    HK_HAL::Semaphore *bus_sem = mag_dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    uint8_t whoami = 0;
    bool ok = icm_dev->read_registers(ICM_REG_WHO_AM_I, &whoami, 1) && whoami == ICM_WHO_AM_I;
    if (ok) {
        bool awake = false;
        // Each pass resets, clears the power register and reads it back; a failed write uses up
        // the pass. Six passes with two 10 ms waits come to at most 120 ms, spent with the bus
        // lock held.
        for (uint8_t i = 0; i < ICM_RESET_TRIES && !awake; i++) {
            uint8_t pwr = ICM_PWR_SLEEP;
            if (!icm_dev->write_register(ICM_REG_PWR_MGMT_1, ICM_PWR_RESET)) {
                continue;
            }
            delay_ms(ICM_RESET_WAIT_MS);
            if (!icm_dev->write_register(ICM_REG_PWR_MGMT_1, 0x00)) {
                continue;
            }
            delay_ms(ICM_RESET_WAIT_MS);
            awake =
                icm_dev->read_registers(ICM_REG_PWR_MGMT_1, &pwr, 1) && (pwr & ICM_PWR_SLEEP) == 0;
        }
        // With the bypass off the magnetometer is off the bus: whatever
        // answers at its address now is another device.
        (void)icm_dev->write_register(ICM_REG_INT_PIN_CFG, 0x00);
        delay_ms(BYPASS_WAIT_MS);
        uint8_t probe_bytes[2];
        // Success is the bad outcome here: two bytes read from register 0 show that something
        // answers, and their values do not matter.
        if (mag_dev->read_registers(0x00, probe_bytes, sizeof(probe_bytes))) {
            console_text("ICM20948: AK09916 bus conflict\n");
            ok = false;
        } else {
            ok = icm_dev->write_register(ICM_REG_INT_PIN_CFG, ICM_BYPASS_EN);
            delay_ms(BYPASS_WAIT_MS);
        }
    }
    // Given back before probe(), since init() takes the bus lock itself.
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (!ok) {
        return nullptr;
    }
    return probe(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(mag_dev), force_external, rotation);
}

bool HK_Compass_AK09916::reset_chip()
{
    return _dev->write_register(REG_CNTL3, CNTL3_SRST);
}

// A failed read and an unknown id both use up a try. The type stored here is what init()
// registers, so this must run first; id 0x0C, for example, gives device type 20.
bool HK_Compass_AK09916::_check_id()
{
    for (uint8_t i = 0; i < ID_TRIES; i++) {
        uint8_t id = 0;
        if (!_dev->read_registers(REG_WIA2, &id, 1)) {
            continue;
        }
        switch (id) {
        case WIA2_AK09916:
            _device_type = DEVICE_TYPE_AK09916;
            return true;
        case WIA2_AK09918:
            _device_type = DEVICE_TYPE_AK09918;
            return true;
        case WIA2_AK09915:
            _device_type = DEVICE_TYPE_AK09915;
            return true;
        default:
            break;
        }
    }
    return false;
}

bool HK_Compass_AK09916::_setup_mode()
{
    return _dev->write_register(REG_CNTL2, CNTL2_CONTINUOUS_100HZ, true);
}

// The single checked-register slot must be set up before _setup_mode() fills it. Unlike the
// ICM-20948 step, a device without a bus semaphore is refused. Each exit after the take gives the
// lock back.
bool HK_Compass_AK09916::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem == nullptr) {
        return false;
    }
    bus_sem->take_blocking();
    bool ok = false;
    if (!reset_chip() || !_check_id()) {
        // No AK0991x here: silently no compass.
    } else if (!_dev->setup_checked_registers(1) || !_setup_mode()) {
        console_text("AK09916: Could not setup mode\n");
    } else {
        ok = true;
    }
    if (!ok) {
        bus_sem->give();
        return false;
    }
    _initialised = true;
    if (!register_bus_compass(*_dev, _device_type, _rotation, _force_external, _compass_instance)) {
        bus_sem->give();
        return false;
    }
    bus_sem->give();
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_AK09916::timer, void));
    return true;
}

void HK_Compass_AK09916::timer()
{
    // ST1, X, Y, Z (little-endian), the dummy byte, ST2.
    uint8_t d[9];
    if (!_dev->read_registers(REG_ST1, d, sizeof(d))) {
        return;
    }
    if ((d[0] & ST1_DRDY) != 0) {
        // Data ready ends the run of misses even when the sample is then dropped for overflow or
        // all zeros. A failed bus read returned earlier and leaves the count as it was.
        _misses = 0;
        // The low byte comes first and the 16-bit cast restores the sign: 0x9C, 0xFF is 0xFF9C, or
        // -100 counts, which gives -150 mG.
        const int16_t x = int16_t(uint16_t(d[1] | (d[2] << 8)));
        const int16_t y = int16_t(uint16_t(d[3] | (d[4] << 8)));
        const int16_t z = int16_t(uint16_t(d[5] | (d[6] << 8)));
        if ((d[8] & ST2_HOFL) == 0 && (x != 0 || y != 0 || z != 0)) {
            Vector3<float> field(float(x) * MG_PER_LSB, float(y) * MG_PER_LSB,
                                 float(z) * MG_PER_LSB);
            accumulate_sample(field, _compass_instance, MAX_SAMPLES);
        }
    } else if (++_misses >= MISSES_BEFORE_RESET) {
        (void)reset_chip();
        (void)_setup_mode();
        // Counting restarts whether or not the two writes worked, so the next reset needs five
        // more polls without data, about 50 ms.
        _misses = 0;
    }
    (void)_dev->check_next_register();
}

void HK_Compass_AK09916::read()
{
    // _compass_instance is 0 until registration, so without this test an unready driver would
    // drain instance 0.
    if (!_initialised) {
        return;
    }
    drain_accumulated_samples(_compass_instance);
}

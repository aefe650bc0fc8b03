/*
 * Brings up a single-shot magnetometer and turns its counts into milligauss fields. init() holds
 * the bus semaphore while it checks the id, runs the self-test and sets the sampling mode, then
 * registers the compass and, last, the periodic callback. From there timer() collects one result
 * and starts the next measurement on each tick, and read() drains what has piled up, applying the
 * self-test scaling at that point. _read_sample() leaves its result in _mag_x, _mag_y and _mag_z,
 * which both the self-test and timer() use.
 */
#include "sensors/compass/HK_Compass_HMC5843.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

#include <cmath>

namespace {
constexpr uint16_t SELF_TEST_WAIT_MS = 50;
constexpr uint8_t SELF_TEST_TRIES = 25;
// Tries 1 and 2 are measured but their ratios are not used.
constexpr uint8_t SELF_TEST_FIRST_USED = 3;
constexpr uint8_t SELF_TEST_VALID = 5;
// Compared with a strict greater-than, so the fallback needs at least six successful reads.
constexpr uint8_t SELF_TEST_MIN_GOOD = 5;
constexpr float RATIO_MIN = 0.7f;
constexpr float RATIO_MAX = 1.35f;

// |expected / measured|, false for an axis that measured nothing.
bool ratio(float expected, int16_t measured, float &out)
{
    // A zero count would divide by zero.
    if (measured == 0) {
        return false;
    }
    // The sign is dropped because _read_sample() negates X and Z. With 696 expected, 600 measured
    // gives 1.16 and passes, while 500 gives 1.392 and is refused.
    out = fabsf(expected / float(measured));
    return out > RATIO_MIN && out < RATIO_MAX;
}
} // namespace

HK_Compass_HMC5843::HK_Compass_HMC5843(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                       Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_HMC5843::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                              bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_HMC5843>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                                force_external, rotation);
}

bool HK_Compass_HMC5843::_check_whoami()
{
    uint8_t id[3] = {};
    return _dev->read_registers(REG_ID_A, id, sizeof(id)) && id[0] == 'H' && id[1] == '4' &&
           id[2] == '3';
}

// On a failed read or an overflow the members keep the previous sample, so callers must check the
// result before using them.
bool HK_Compass_HMC5843::_read_sample()
{
    uint8_t d[6];
    if (!_dev->read_registers(REG_DATA_X_MSB, d, sizeof(d))) {
        return false;
    }
    const int16_t x = int16_t(uint16_t((d[0] << 8) | d[1]));
    const int16_t z = int16_t(uint16_t((d[2] << 8) | d[3]));
    const int16_t y = int16_t(uint16_t((d[4] << 8) | d[5]));
    // This test must come before the negation below: -4096 would become 4096 on X and Z and no
    // longer match.
    if (x == OVERFLOW || y == OVERFLOW || z == OVERFLOW) {
        return false;
    }
    _mag_x = int16_t(-x);
    _mag_y = y;
    _mag_z = int16_t(-z);
    return true;
}

bool HK_Compass_HMC5843::_take_sample()
{
    // Single mode yields one measurement for each write, so every result needs its own start.
    return _dev->write_register(REG_MODE, MODE_SINGLE);
}

// Each try waits at most 100 ms, so 25 tries can take 2.5 s, all with the bus semaphore held by
// init(). The earliest full success is at try 7, when tries 3 to 7 are all valid.
bool HK_Compass_HMC5843::_calibrate()
{
    uint8_t good = 0;
    uint8_t valid = 0;
    Vector3<float> sums;
    for (uint8_t tries = 1; tries <= SELF_TEST_TRIES && valid < SELF_TEST_VALID; tries++) {
        if (!_dev->write_register(REG_CONFIG_A, CONFIG_A_POSITIVE_BIAS)) {
            continue;
        }
        delay_ms(SELF_TEST_WAIT_MS);
        if (!_dev->write_register(REG_CONFIG_B, CONFIG_B_SELF_TEST) || !_take_sample()) {
            continue;
        }
        delay_ms(SELF_TEST_WAIT_MS);
        if (!_read_sample()) {
            continue;
        }
        // Counts every read that worked, including the two unused tries and samples with a ratio
        // out of range; the fallback at the end depends on it.
        good++;
        if (tries < SELF_TEST_FIRST_USED) {
            continue;
        }
        float cx = 0, cy = 0, cz = 0;
        if (ratio(SELF_TEST_X, _mag_x, cx) && ratio(SELF_TEST_Y, _mag_y, cy) &&
            ratio(SELF_TEST_Z, _mag_z, cz)) {
            sums += Vector3<float>(cx, cy, cz);
            valid++;
        }
    }
    (void)_dev->write_register(REG_CONFIG_A, CONFIG_A_NORMAL);
    if (valid == SELF_TEST_VALID) {
        _scaling = sums / float(SELF_TEST_VALID);
        return true;
    }
    // Too few valid samples still leave a usable compass if the chip kept answering: unit scaling
    // leaves the fields as measured.
    _scaling = Vector3<float>(1.0f, 1.0f, 1.0f);
    return good > SELF_TEST_MIN_GOOD;
}

bool HK_Compass_HMC5843::_setup_sampling_mode()
{
    // Replaces the initial 1.0 before timer() can run; 1000 counts then become about 917 mG.
    _gain_scale = GAIN_MG_PER_LSB;
    return _dev->write_register(REG_CONFIG_A, CONFIG_A_8AVG_75HZ) &&
           _dev->write_register(REG_CONFIG_B, CONFIG_B_1_3GA) &&
           _dev->write_register(REG_MODE, MODE_SINGLE);
}

bool HK_Compass_HMC5843::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem == nullptr) {
        console_text("HMC5843: Unable to get bus semaphore\n");
        return false;
    }
    bus_sem->take_blocking();
    // More retries while probing and configuring; the count drops to 3 on success and failure
    // alike before the bus is released.
    _dev->set_retries(10);
    bool ok = false;
    if (!_check_whoami()) {
        // Not an HMC5843: silently no compass.
    } else if (!_calibrate()) {
        console_text("HMC5843: Could not calibrate sensor\n");
    } else if (!_setup_sampling_mode()) {
        // A failed write of the sampling mode fails the start-up.
    } else if (!_take_sample()) {
        console_text("HMC5843: Could not start measurements on bus\n");
    } else {
        ok = true;
    }
    _dev->set_retries(3);
    bus_sem->give();
    if (!ok) {
        return false;
    }
    _initialised = true;
    // Registration fills in _compass_instance, which timer() uses, so the callback is installed
    // after it.
    if (!register_bus_compass(*_dev, DEVICE_TYPE, _rotation, _force_external, _compass_instance)) {
        return false;
    }
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_HMC5843::timer, void));
    if (hal.console != nullptr) {
        hal.console->printf("HMC5843 found on bus 0x%x\n", unsigned(_dev->get_bus_id()));
    }
    return true;
}

void HK_Compass_HMC5843::timer()
{
    // The finished result is fetched before the next start. The start follows even a failed read,
    // otherwise one bus error would end the chain of measurements.
    const bool got = _read_sample();
    (void)_take_sample();
    if (!got) {
        return;
    }
    Vector3<float> field(float(_mag_x) * _gain_scale, float(_mag_y) * _gain_scale,
                         float(_mag_z) * _gain_scale);
    // The extra quarter turn applies to external compasses and is done before the sample is
    // accumulated.
    if (is_external(_compass_instance)) {
        field.rotate(ROTATION_YAW_90);
    }
    accumulate_sample(field, _compass_instance, MAX_SAMPLES);
}

void HK_Compass_HMC5843::read()
{
    if (!_initialised) {
        return;
    }
    drain_accumulated_samples(_compass_instance, &_scaling);
}

/*
 * Drives a magnetometer that needs a start command for every measurement, keeping one conversion
 * in flight between callbacks. init() resets, identifies and configures the chip and starts the
 * first conversion; each timer() run then fetches a result, starts the next conversion and
 * accumulates the field for read() to drain. _skip_next carries a failed start over to the next
 * callback, so that no result is read for a conversion that never began.
 */
#include "sensors/compass/HK_Compass_IST8310.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

namespace {
constexpr uint16_t RESET_WAIT_MS = 10;
constexpr uint8_t RESET_ATTEMPTS = 5;

} // namespace

HK_Compass_IST8310::HK_Compass_IST8310(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                       Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_IST8310::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                              bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_IST8310>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                                force_external, rotation);
}

bool HK_Compass_IST8310::reset_and_configure()
{
    // The loop ends when the reset bit reads clear, or fails the start-up after five waits of 10
    // ms.
    bool reset = false;
    for (uint8_t i = 0; i < RESET_ATTEMPTS && !reset; i++) {
        (void)_dev->write_register(REG_CNTL2, CNTL2_SRST);
        delay_ms(RESET_WAIT_MS);
        uint8_t cntl2 = CNTL2_SRST;
        reset = _dev->read_registers(REG_CNTL2, &cntl2, 1) && (cntl2 & CNTL2_SRST) == 0;
    }
    if (!reset) {
        console_text("IST8310: failed to reset device\n");
        return false;
    }
    if (!_dev->write_register(REG_AVGCNTL, AVGCNTL_16X) ||
        !_dev->write_register(REG_PDCNTL, PDCNTL_NORMAL)) {
        console_text("IST8310: found device but could not set it up\n");
        return false;
    }
    // Started here so that the first callback finds a result. A failure does not fail the
    // start-up: it sets _skip_next and timer() tries again.
    start_conversion();
    return true;
}

bool HK_Compass_IST8310::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(10);
    // A reset first: the chip answers its id reliably only after one. An
    // address nothing acknowledges needs no wait (the id read then fails).
    if (_dev->write_register(REG_CNTL2, CNTL2_SRST)) {
        delay_ms(RESET_WAIT_MS);
    }
    uint8_t wai = 0;
    const bool ok =
        _dev->read_registers(REG_WAI, &wai, 1) && wai == WAI_VALUE && reset_and_configure();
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
    print_found_on_bus("IST8310", _dev->get_bus_id());
    // The handle is kept for timer() to shift its own phase; while it is null that step is left
    // out.
    _periodic = _dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_Compass_IST8310::timer, void));
    return true;
}

void HK_Compass_IST8310::start_conversion()
{
    if (!_dev->write_register(REG_CNTL1, CNTL1_SINGLE)) {
        _skip_next = true;
    }
}

void HK_Compass_IST8310::timer()
{
    if (_skip_next) {
        // Cleared before the retry, because start_conversion() sets it again if this start fails
        // too.
        _skip_next = false;
        start_conversion();
        return;
    }
    uint8_t d[6];
    // After a failed read no conversion is started; the next callback reads the data registers
    // again.
    if (!_dev->read_registers(REG_DATA_X_L, d, sizeof(d))) {
        return;
    }
    // The start comes before decoding and the range check, so a dropped result does not interrupt
    // the chain.
    start_conversion();
    // Counting the period anew from this start gives the conversion its full 10 ms even when this
    // callback ran late.
    if (_periodic != nullptr) {
        (void)_dev->adjust_periodic_callback(_periodic, PERIOD_US);
    }
    const int16_t x = int16_t(uint16_t(d[0] | (d[1] << 8)));
    const int16_t y = int16_t(uint16_t(d[2] | (d[3] << 8)));
    const int16_t z = int16_t(uint16_t(d[4] | (d[5] << 8)));
    // The limits themselves are accepted: X at 5334 counts passes as 16002 mG, 5335 drops the
    // whole sample, since one bad axis spoils the vector.
    if (x > XY_RANGE_LSB || x < -XY_RANGE_LSB || y > XY_RANGE_LSB || y < -XY_RANGE_LSB ||
        z > Z_RANGE_LSB || z < -Z_RANGE_LSB) {
        return;
    }
    // Z changes sign here, after the range check, whose limits are symmetric.
    Vector3<float> field(float(x) * MG_PER_LSB, float(y) * MG_PER_LSB, -float(z) * MG_PER_LSB);
    accumulate_sample(field, _compass_instance, MAX_SAMPLES);
}

void HK_Compass_IST8310::read()
{
    drain_accumulated_samples(_compass_instance);
}

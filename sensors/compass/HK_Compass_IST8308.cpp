/*
 * Runs a magnetometer that measures continuously by itself, so the periodic callback just polls
 * for finished results. init() checks the id, resets and configures the chip under the bus
 * semaphore, then registers the compass and starts the callback. timer() converts each new result
 * to milligauss and accumulates it in the bus thread; read() drains the accumulated samples in the
 * main thread.
 */
#include "sensors/compass/HK_Compass_IST8308.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

namespace {
constexpr uint8_t RESET_ATTEMPTS = 5;
// After a reset write the bus did not take, and after one it did.
constexpr uint16_t RETRY_WAIT_MS = 10;
constexpr uint16_t RESET_WAIT_MS = 20;

} // namespace

HK_Compass_IST8308::HK_Compass_IST8308(HK_HAL::OwnPtr<HK_HAL::Device> dev, bool force_external,
                                       Rotation rotation)
    : _dev(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev)), _force_external(force_external),
      _rotation(rotation)
{
}

HK_Compass_Backend *HK_Compass_IST8308::probe(HK_HAL::OwnPtr<HK_HAL::Device> dev,
                                              bool force_external, Rotation rotation)
{
    return probe_bus_driver<HK_Compass_IST8308>(static_cast<HK_HAL::OwnPtr<HK_HAL::Device> &&>(dev),
                                                force_external, rotation);
}

// Gives up after five attempts, at most about 100 ms of waiting. Success means the chip was seen
// to clear its own reset bit, not merely that the write was acknowledged.
bool HK_Compass_IST8308::reset_and_configure()
{
    bool reset = false;
    for (uint8_t i = 0; i < RESET_ATTEMPTS && !reset; i++) {
        if (!_dev->write_register(REG_CNTL3, CNTL3_SRST)) {
            delay_ms(RETRY_WAIT_MS);
            continue;
        }
        delay_ms(RESET_WAIT_MS);
        // Starts with the reset bit set, so a clear bit can come only from the chip.
        uint8_t cntl3 = CNTL3_SRST;
        reset = _dev->read_registers(REG_CNTL3, &cntl3, 1) && (cntl3 & CNTL3_SRST) == 0;
    }
    if (!reset) {
        console_text("IST8308: failed to reset device\n");
        return false;
    }
    // Continuous mode is written last, so measuring begins with range and averaging already in
    // place. The first failed write skips the rest and fails the start-up.
    if (!_dev->write_register(REG_CNTL3, CNTL3_VALUE) ||
        !_dev->write_register(REG_CNTL4, CNTL4_500UT) ||
        !_dev->write_register(REG_OSRCNTL, OSRCNTL_16X) ||
        !_dev->write_register(REG_CNTL2, CNTL2_CONTINUOUS_100HZ)) {
        console_text("IST8308: found device but could not set it up\n");
        return false;
    }
    return true;
}

bool HK_Compass_IST8308::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    // Without a semaphore the start-up goes on unlocked.
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(10);
    uint8_t wai = 0;
    // The id is compared before anything is written, so a different chip at this address is not
    // reset.
    const bool ok =
        _dev->read_registers(REG_WAI, &wai, 1) && wai == WAI_VALUE && reset_and_configure();
    _dev->set_retries(3);
    if (bus_sem != nullptr) {
        bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    // _compass_instance must be set here before the callback is registered, as timer() files its
    // samples under it.
    if (!register_bus_compass(*_dev, DEVICE_TYPE, _rotation, _force_external, _compass_instance)) {
        return false;
    }
    print_found_on_bus("IST8308", _dev->get_bus_id());
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_Compass_IST8308::timer, void));
    return true;
}

void HK_Compass_IST8308::timer()
{
    uint8_t stat = 0;
    // A tick that finds no new data adds nothing, so one result is not accumulated twice.
    if (!_dev->read_registers(REG_STAT, &stat, 1) || (stat & STAT_DRDY) == 0) {
        return;
    }
    uint8_t d[6];
    if (!_dev->read_registers(REG_DATA_X_L, d, sizeof(d))) {
        return;
    }
    // The low byte comes first, and the cast through int16_t restores the sign: bytes 0x18, 0xFC
    // give 0xFC18, which is -1000 counts or -1515 mG.
    const float x = float(int16_t(uint16_t(d[0] | (d[1] << 8))));
    const float y = float(int16_t(uint16_t(d[2] | (d[3] << 8))));
    const float z = float(int16_t(uint16_t(d[4] | (d[5] << 8))));
    // Z is negated while X and Y keep the chip's sign.
    Vector3<float> field(x * MG_PER_LSB, y * MG_PER_LSB, -z * MG_PER_LSB);
    accumulate_sample(field, _compass_instance, MAX_SAMPLES);
}

void HK_Compass_IST8308::read()
{
    drain_accumulated_samples(_compass_instance);
}

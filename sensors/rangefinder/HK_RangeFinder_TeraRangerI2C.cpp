/*
 * Reads a TeraRanger over I2C by a trigger and a later collect. init checks the identity, makes
 * one full measurement as a test and then triggers again, so a timer pass on the bus thread
 * collects what an earlier step started and triggers the next. Good readings go through
 * process_raw to add_reading, and update publishes their average on the main thread.
 */
#include "sensors/rangefinder/HK_RangeFinder_TeraRangerI2C.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_CRC.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"

#include <new>
#include <utility>

namespace {
constexpr uint8_t REG_WHO_AM_I = 0x01;
constexpr uint8_t WHO_AM_I = 0xA1;
constexpr uint8_t CMD_TRIGGER = 0x00;
// From the trigger to the first result.
constexpr uint16_t FIRST_RESULT_MS = 70;
constexpr uint16_t RAW_TOO_CLOSE = 0;
constexpr uint16_t RAW_CANNOT_MEASURE = 1;
constexpr uint16_t RAW_TOO_FAR = 0xFFFF;
} // namespace

HK_RangeFinder_TeraRangerI2C::HK_RangeFinder_TeraRangerI2C(RangeFinder::RangeFinder_State &state,
                                                           HK_RangeFinder_Params &params,
                                                           HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
    : HK_RangeFinder_Backend(state, params), _dev(std::move(dev))
{
}

HK_RangeFinder_Backend *HK_RangeFinder_TeraRangerI2C::detect(RangeFinder::RangeFinder_State &state,
                                                             HK_RangeFinder_Params &params,
                                                             HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
{
    if (!dev) {
        return nullptr;
    }
    auto *b = new (std::nothrow) HK_RangeFinder_TeraRangerI2C(state, params, std::move(dev));
    if (b != nullptr && !b->init()) {
        delete b;
        return nullptr;
    }
    return b;
}

bool HK_RangeFinder_TeraRangerI2C::trigger()
{
    return _dev->transfer(&CMD_TRIGGER, 1, nullptr, 0);
}

// The bytes count only when the CRC of the first two matches the third; on failure raw_mm is left
// as it was.
bool HK_RangeFinder_TeraRangerI2C::collect(uint16_t &raw_mm)
{
    uint8_t b[3] = {};
    if (!_dev->transfer(nullptr, 0, b, 3) || crc_crc8(b, 2) != b[2]) {
        return false;
    }
    raw_mm = uint16_t(uint16_t(b[0]) << 8 | b[1]);
    return true;
}

uint16_t HK_RangeFinder_TeraRangerI2C::process_raw(uint16_t raw_mm) const
{
    if (raw_mm == RAW_TOO_CLOSE) {
        return 0;
    }
    if (raw_mm == RAW_CANNOT_MEASURE || raw_mm == RAW_TOO_FAR) {
        // One metre past MAX_CM puts both codes beyond the valid range: MAX_CM 700 gives 800 cm.
        // The clamp keeps the sum within uint16_t.
        const int32_t cm = int32_t(max_distance_cm()) + 100;
        return uint16_t(cm < 0 ? 0 : cm > 65535 ? 65535 : cm);
    }
    // Whole centimetres, rounded down: 1239 mm gives 123.
    return uint16_t(raw_mm / 10U);
}

bool HK_RangeFinder_TeraRangerI2C::init()
{
    // Checked before the bus is taken, so this return has no semaphore to give back.
    if (hal.scheduler == nullptr) {
        return false;
    }
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    // Ten retries serve only the start-up probe; the periodic cycle runs with one.
    _dev->set_retries(10);
    uint8_t id = 0;
    bool ok = _dev->read_registers(REG_WHO_AM_I, &id, 1) && id == WHO_AM_I && trigger();
    if (ok) {
        hal.scheduler->delay(FIRST_RESULT_MS);
        uint16_t raw = 0;
        ok = collect(raw);
    }
    _dev->set_retries(1);
    if (bus_sem != nullptr) {
        (void)bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    (void)trigger();
    (void)_dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_RangeFinder_TeraRangerI2C::timer, void));
    return true;
}

void HK_RangeFinder_TeraRangerI2C::timer()
{
    uint16_t raw = 0;
    // A failed collect adds nothing, but the trigger below still runs, so one bad read does not
    // stop the cycle.
    if (collect(raw)) {
        const uint16_t cm = process_raw(raw);
        add_reading(cm);
    }
    (void)trigger();
}

void HK_RangeFinder_TeraRangerI2C::update()
{
    publish_average(0.01f, TIMEOUT_MS);
}

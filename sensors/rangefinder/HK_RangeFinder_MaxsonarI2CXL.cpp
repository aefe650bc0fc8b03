/*
 * Runs a sonar on an I2C bus in a cycle of range command and later read. detect builds the driver
 * and probes it through init, which registers timer once the sensor has answered. From then on
 * timer leaves each value in shared members and update moves it to the state.
 */
#include "sensors/rangefinder/HK_RangeFinder_MaxsonarI2CXL.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/Semaphore.hpp"

#include <new>
#include <utility>

namespace {
// The range command (the sensor's "take a range reading").
constexpr uint8_t CMD_RANGE = 0x51;
// The first reading is ready this long after the command.
constexpr uint16_t FIRST_READING_MS = 100;
} // namespace

HK_RangeFinder_MaxsonarI2CXL::HK_RangeFinder_MaxsonarI2CXL(RangeFinder::RangeFinder_State &state,
                                                           HK_RangeFinder_Params &params,
                                                           HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
    : HK_RangeFinder_Backend(state, params), _dev(std::move(dev))
{
}

HK_RangeFinder_Backend *HK_RangeFinder_MaxsonarI2CXL::detect(RangeFinder::RangeFinder_State &state,
                                                             HK_RangeFinder_Params &params,
                                                             HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
{
    if (!dev) {
        return nullptr;
    }
    // The driver takes over dev, so deleting it after a failed probe releases the device as well.
    auto *b = new (std::nothrow) HK_RangeFinder_MaxsonarI2CXL(state, params, std::move(dev));
    if (b != nullptr && !b->init()) {
        delete b;
        return nullptr;
    }
    return b;
}

bool HK_RangeFinder_MaxsonarI2CXL::start_reading()
{
    return _dev->transfer(&CMD_RANGE, 1, nullptr, 0);
}

bool HK_RangeFinder_MaxsonarI2CXL::get_reading(uint16_t &cm)
{
    uint8_t b[2] = {};
    if (!_dev->transfer(nullptr, 0, b, 2)) {
        return false;
    }
    // High byte first: 0x01 0x2C is 300 cm.
    cm = uint16_t(uint16_t(b[0]) << 8 | b[1]);
    return true;
}

bool HK_RangeFinder_MaxsonarI2CXL::init()
{
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    // The bus is held from the command through the wait to the read, and given back before the
    // result is judged, so a failed probe does not keep it.
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    bool ok = start_reading();
    if (ok && hal.scheduler != nullptr) {
        hal.scheduler->delay(FIRST_READING_MS);
    }
    uint16_t cm = 0;
    // Read only if the command went through. The value is discarded; the probe needs just a
    // successful transfer.
    ok = ok && get_reading(cm);
    if (bus_sem != nullptr) {
        (void)bus_sem->give();
    }
    // Leaving before the callback is registered matters: detect deletes the object on failure, and
    // timer must not be bound to it by then.
    if (!ok) {
        return false;
    }
    (void)_dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_RangeFinder_MaxsonarI2CXL::timer, void));
    return true;
}

void HK_RangeFinder_MaxsonarI2CXL::timer()
{
    uint16_t cm = 0;
    // Fetches the range commanded a period earlier, then commands the next. The command follows a
    // failed read too, so one error does not stop the cycle.
    if (get_reading(cm)) {
        lock();
        _distance_cm = cm;
        _new_data = true;
        _reading_ms = HK_HAL::millis();
        unlock();
    }
    (void)start_reading();
}

void HK_RangeFinder_MaxsonarI2CXL::update()
{
    // Copies the value and clears the flag in one locked step, so a reading is applied once and
    // the state is written outside the lock.
    lock();
    const bool fresh = _new_data;
    const uint16_t cm = _distance_cm;
    const uint32_t reading_ms = _reading_ms;
    _new_data = false;
    unlock();
    if (fresh) {
        _state.distance_m = float(cm) * 0.01f;
        _state.last_reading_ms = reading_ms;
        update_status();
    } else if (HK_HAL::millis() - _state.last_reading_ms > TIMEOUT_MS) {
        set_status(RangeFinder::Status::NoData);
    }
}

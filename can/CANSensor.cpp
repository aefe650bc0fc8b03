/*
 * Connects a CAN device driver to the CAN manager, either with an interface and receive thread of
 * its own or as an auxiliary 11-bit user of another driver. In the first mode register_driver
 * leaves the object uninitialised, init starts the thread, and loop passes received frames to
 * handle_frame. In the auxiliary mode no thread is started here and write_frame hands frames to
 * the other driver. In both, write_frame refuses frames until _initialized is set.
 */
#include "can/CANSensor.hpp"

#include "can/HK_CANManager.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "hal/CANIface.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"

CANSensor::CANSensor(const char *driver_name, uint32_t stack_size)
    : _driver_name(driver_name), _stack_size(stack_size)
{
}

void CANSensor::register_driver(HK_CAN::Protocol protocol)
{
    HK_CANManager &can = HK::can();
    if (can.register_driver(protocol, this)) {
        can.log_text(HK_CANManager::LOG_INFO, _driver_name, "%s: constructed", _driver_name);
        return;
    }
    if (can.register_11bit_driver(protocol, this, _driver_index)) {
        _is_aux_11bit_driver = true;
        _can_driver = can.get_driver(_driver_index);
        // Set here because this mode starts no thread; a later init() stops at its
        // already-initialized check.
        _initialized = true;
        return;
    }
    can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "Failed to register CANSensor %s",
                 _driver_name);
}

void CANSensor::init(uint8_t driver_index, bool enable_filters)
{
    (void)enable_filters;
    HK_CANManager &can = HK::can();
    _driver_index = driver_index;
    can.log_text(HK_CANManager::LOG_DEBUG, _driver_name, "starting init");
    if (_initialized) {
        can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "already initialized");
        return;
    }
    if (driver_index != 0 || can.get_driver(0) == nullptr) {
        can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "no CAN driver");
        return;
    }
    if (hal.scheduler == nullptr ||
        !hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&CANSensor::loop, void), _driver_name,
                                      _stack_size, HK_HAL::Scheduler::PRIORITY_CAN, 0)) {
        can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "couldn't create thread");
        return;
    }
    // Reached only when the thread was created, so after a failed init write_frame keeps returning
    // false.
    _initialized = true;
    can.log_text(HK_CANManager::LOG_DEBUG, _driver_name, "init done");
}

bool CANSensor::add_interface(HK_HAL::CANIface *can_iface)
{
    HK_CANManager &can = HK::can();
    if (_can_iface != nullptr) {
        can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "Multiple Interface not supported");
        return false;
    }
    if (can_iface == nullptr) {
        can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "CAN driver not found");
        return false;
    }
    if (!can_iface->is_initialized()) {
        can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "Driver not initialized");
        return false;
    }
    if (!can_iface->set_event_handle(&_sem)) {
        can.log_text(HK_CANManager::LOG_ERROR, _driver_name, "Cannot add event handle");
        return false;
    }
    // Stored last, so a failure above leaves the pointer null and add_interface can be tried
    // again.
    _can_iface = can_iface;
    return true;
}

bool CANSensor::write_frame(HK_HAL::CANFrame &out_frame, uint64_t timeout_us)
{
    if (!_initialized) {
        return false;
    }
    if (_is_aux_11bit_driver) {
        return _can_driver != nullptr && _can_driver->write_aux_frame(out_frame, timeout_us);
    }
    if (_can_iface == nullptr) {
        return false;
    }
    bool read_select = false;
    bool write_select = true;
    // The interface takes an absolute deadline, shared by select and send so that send does not
    // start a fresh timeout; the auxiliary path above passes the relative timeout.
    const uint64_t deadline_us = HK_HAL::micros64() + timeout_us;
    if (!_can_iface->select(read_select, write_select, &out_frame, deadline_us) || !write_select) {
        return false;
    }
    return _can_iface->send(out_frame, deadline_us, 0) == 1;
}

bool CANSensor::read_one(uint32_t timeout_us)
{
    if (_can_iface == nullptr) {
        return false;
    }
    bool read_select = true;
    bool write_select = false;
    if (!_can_iface->select(read_select, write_select, nullptr, HK_HAL::micros64() + timeout_us) ||
        !read_select) {
        return false;
    }
    HK_HAL::CANFrame frame;
    uint64_t timestamp_us = 0;
    HK_HAL::CANIface::CanIOFlags flags = 0;
    if (_can_iface->receive(frame, timestamp_us, flags) <= 0) {
        return false;
    }
    // Runs on the calling thread, so a slow handler delays the next read made by loop().
    handle_frame(frame);
    return true;
}

void CANSensor::loop()
{
    // init() may start this thread before the rest of the system is up, so it polls with 1000 µs
    // delays until then.
    while (!hal.scheduler->is_system_initialized()) {
        hal.scheduler->delay_microseconds(1000);
    }
    HK_Scheduler *sched = HK::scheduler();
    // The rate is read once: 400 Hz gives a 2500 µs timeout, while a missing scheduler or a rate
    // of 0 falls back to 50 Hz, 20000 µs, which also avoids dividing by zero.
    const uint16_t rate_hz = sched != nullptr ? sched->loop_rate_hz() : 0;
    // One main-loop period per wait.
    const uint32_t timeout_us = 1000000U / (rate_hz > 0 ? rate_hz : 50U);
    while (true) {
        (void)read_one(timeout_us);
    }
}

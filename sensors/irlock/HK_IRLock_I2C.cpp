/*
 * Carries the camera's line of sight from the bus thread to the main thread. read_frame() runs as
 * the periodic callback and stores a position and time only for a frame that decodes; update()
 * copies them under the bus semaphore, and the queries use that copy without locking. A frame time
 * of zero means that none has arrived, on both sides.
 */
#include "sensors/irlock/HK_IRLock_I2C.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/I2CDevice.hpp"
#include "hal/Semaphore.hpp"
#include "hal/UARTDriver.hpp"

#include <cmath>
#include <utility>

namespace {

// The camera's answers, read by plain I2C reads (no register address).
class DeviceBytes : public HK_IRLockBytes {
public:
    explicit DeviceBytes(HK_HAL::I2CDevice &dev) : _dev(dev) {}
    bool read(uint8_t *buf, uint8_t n) override { return _dev.transfer(nullptr, 0, buf, n); }

private:
    // Borrowed; the adapter lives only for one read_frame() call.
    HK_HAL::I2CDevice &_dev;
};

} // namespace

bool HK_IRLock_I2C::init(uint8_t bus)
{
    if (hal.i2c_mgr == nullptr) {
        return false;
    }
    return init(hal.i2c_mgr->get_device(bus, ADDRESS, 400000, false, 4));
}

bool HK_IRLock_I2C::init(HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev)
{
    if (!dev) {
        return false;
    }
    _dev = std::move(dev);
    if (hal.console != nullptr) {
        hal.console->printf("Starting IRLock on I2C\n");
    }
    (void)_dev->register_periodic_callback(PERIOD_US,
                                           FUNCTOR_BIND_MEMBER(&HK_IRLock_I2C::read_frame, void));
    return true;
}

// A frame that fails to decode leaves the last position and time in place, so a lost target shows
// only through the age of _frame_ms.
void HK_IRLock_I2C::read_frame()
{
    DeviceBytes bytes(*_dev);
    HK_IRLockBlock block;
    float X = 0.0f;
    float Y = 0.0f;
    if (!HK_IRLockFrame::read_block(bytes, block) || !HK_IRLockFrame::target(block, X, Y)) {
        return;
    }
    // Called with the bus semaphore held (the bus thread's callback).
    _X = X;
    _Y = Y;
    const uint32_t now = HK_HAL::millis();
    // Zero is reserved for no frame yet, so a frame at millisecond 0 is stamped 1.
    _frame_ms = now != 0 ? now : 1;
}

bool HK_IRLock_I2C::update()
{
    if (!_dev) {
        return false;
    }
    HK_HAL::Semaphore *sem = _dev->get_semaphore();
    if (sem != nullptr) {
        sem->take_blocking();
    }
    // Time and position are copied under one hold of the semaphore, so they belong to the same
    // frame.
    const uint32_t frame_ms = _frame_ms;
    const float X = _X;
    const float Y = _Y;
    if (sem != nullptr) {
        (void)sem->give();
    }
    // Judged before the early return below, so health also lapses when no new frame comes. The
    // unsigned difference stays right when the millisecond counter wraps.
    _healthy = frame_ms != 0 && HK_HAL::millis() - frame_ms <= HEALTHY_MS;
    if (frame_ms == _taken_ms) {
        return false;
    }
    _taken_ms = frame_ms;
    _taken_X = X;
    _taken_Y = Y;
    return true;
}

bool HK_IRLock_I2C::get_unit_vector_body(Vector3<float> &los) const
{
    if (_taken_ms == 0) {
        return false;
    }
    // The image axes are turned by 90 degrees: right becomes y and down becomes -x. For X = 0.1
    // and Y = 0 the result is about (0, 0.0995, 0.995). The 1 keeps the length at 1 or more, so
    // the division is always defined.
    const Vector3<float> v(-_taken_Y, _taken_X, 1.0f);
    los = v / v.length();
    return true;
}

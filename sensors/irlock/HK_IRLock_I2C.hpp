#pragma once
// HK_IRLock_I2C: the IR-LOCK beacon camera on an I2C bus (address 0x54,
// 400 kHz). Every 20 ms the bus thread reads the camera's frame
// (HK_IRLockFrame) and keeps the first block's line of sight with its
// time; the precision-landing estimator reads it on the main thread.
//
// Healthy while a frame arrived within 100 ms. The line of sight is in
// the camera's frame: (-Y, X, 1) normalised, X right and Y down on the
// plane 1 m ahead.
//
// Threads: init() at start-up; the read on the bus thread under the
// bus's semaphore; update() and the queries on the main thread, which
// take the same semaphore briefly to copy.

#include "core/math/Vector3.hpp"
#include "hal/Device.hpp"
#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/irlock/HK_IRLockFrame.hpp"

#include <cstdint>

class HK_IRLock_I2C {
public:
    static constexpr uint8_t ADDRESS = 0x54;
    static constexpr uint32_t PERIOD_US = 20000;
    static constexpr uint32_t HEALTHY_MS = 100;

    HK_IRLock_I2C() = default;
    HK_IRLock_I2C(const HK_IRLock_I2C &) = delete;
    HK_IRLock_I2C &operator=(const HK_IRLock_I2C &) = delete;

    // Opens the camera on bus and starts the 20 ms reads ("Starting
    // IRLock on I2C" on the console). False without an I2C manager or a
    // device; nothing is read then. Init only.
    bool init(uint8_t bus);
    // The same over a device given (the tests), kept.
    bool init(HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev);

    // Main thread: takes the latest frame; true when it is newer than the
    // one taken last time.
    bool update();
    // A frame arrived within HEALTHY_MS (as of the last update()).
    bool healthy() const { return _healthy; }
    // The line of sight of the last frame taken (unit vector, camera
    // frame) and its time (ms); false before the first.
    bool get_unit_vector_body(Vector3<float> &los) const;
    uint32_t last_frame_ms() const { return _taken_ms; }

    // The bus thread's read, public for the tests.
    void read_frame();

private:
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    // Written on the bus thread under the bus semaphore.
    float _X = 0.0f;
    float _Y = 0.0f;
    uint32_t _frame_ms = 0;
    // The main thread's copy.
    float _taken_X = 0.0f;
    float _taken_Y = 0.0f;
    uint32_t _taken_ms = 0;
    bool _healthy = false;
};

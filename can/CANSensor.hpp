#pragma once
// CANSensor: the base of a simple CAN driver (a CAN rangefinder) that
// either owns the bus by itself, with its own thread reading every frame,
// or rides on the running protocol driver (the DroneCAN node), which hands
// it the standard-id frames it receives and sends its frames for it.
//
// The derived driver calls register_driver() once it is built; the CAN
// manager then calls init() and add_interface() (own bus), or the host
// driver calls handle_frame() from its thread (riding). Texts go to the CAN
// text log under the driver's name.
//
// Context: registration at start-up on the main thread; handle_frame() on
// the sensor's or the host driver's thread.

#include "board_port/BinarySemaphore.hpp"
#include "can/HK_CAN.hpp"
#include "can/HK_CANDriver.hpp"
#include "hal/CANFrame.hpp"

#include <cstdint>

class CANSensor : public HK_CANDriver {
public:
    static constexpr uint32_t DEFAULT_STACK_SIZE = 2048;

    // driver_name (kept, a string literal) names the thread and tags the
    // log texts; stack_size in bytes.
    explicit CANSensor(const char *driver_name, uint32_t stack_size = DEFAULT_STACK_SIZE);

    // Claims the bus for protocol with the manager, or else asks the
    // running driver to host it; logs "<name>: constructed" when it claimed
    // the bus, "Failed to register CANSensor <name>" when neither worked.
    void register_driver(HK_CAN::Protocol protocol);

    // Starts the sensor's thread (driver index 0 only, with a driver in
    // slot 0); failures are logged.
    void init(uint8_t driver_index, bool enable_filters) override;
    // Takes the interface and installs the event semaphore on it; false
    // (logged) for a second or null interface, before init(), or when the
    // interface refuses the semaphore.
    bool add_interface(HK_HAL::CANIface *can_iface) override;

    // One received frame; on the sensor's thread or the host driver's.
    virtual void handle_frame(HK_HAL::CANFrame &frame) = 0;

    // Sends a frame on the bus the sensor uses, waiting at most timeout_us:
    // through its own interface, or the host driver's write_aux_frame().
    // True when queued.
    bool write_frame(HK_HAL::CANFrame &out_frame, uint64_t timeout_us);

    bool is_aux_11bit_driver() const { return _is_aux_11bit_driver; }
    bool initialized() const { return _initialized; }
    const char *driver_name() const { return _driver_name; }

    // The thread's body: waits for the system to start, then reads frames
    // forever (see read_one()).
    void loop();
    // Waits up to timeout_us for a frame and hands it to handle_frame();
    // true when one was read.
    bool read_one(uint32_t timeout_us);

private:
    const char *const _driver_name;
    const uint32_t _stack_size;
    uint8_t _driver_index = 0;
    bool _is_aux_11bit_driver = false;
    bool _initialized = false;
    HK_CANDriver *_can_driver = nullptr;
    ChibiOS::BinarySemaphore _sem{false};
    HK_HAL::CANIface *_can_iface = nullptr;
};

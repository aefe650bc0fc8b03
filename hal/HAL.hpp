#pragma once
// HK_HAL::HAL: the one object through which everything above the board
// port reaches hardware. It holds a pointer to each driver, in a fixed
// order; the board's HAL_ChibiOS fills every member in its constructor and
// runs the vehicle through run(). The object and its drivers are static
// objects built before main and never destroyed.
//
// `hal` names the object for reading. It is bound during static
// construction, so constructors of other static objects must not use it;
// init() and later may.

#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

namespace HK_HAL {

class HAL {
public:
    static constexpr uint8_t NUM_SERIAL_PORTS = 10;
    static constexpr uint8_t NUM_CAN_IFACES = 1;

    // What the vehicle implements: setup() once, then loop() forever, both
    // on the main thread.
    struct Callbacks {
        virtual ~Callbacks() = default;
        virtual void setup() = 0;
        virtual void loop() = 0;
    };

    // The drivers, in member order; every pointer is borrowed and must
    // outlive the HAL object. CAN interfaces start null.
    HAL(I2CDeviceManager *i2c_mgr_in, SPIDeviceManager *spi_in, AnalogIn *analogin_in,
        Storage *storage_in, UARTDriver *console_in, GPIO *gpio_in, RCInput *rcin_in,
        RCOutput *rcout_in, Scheduler *scheduler_in, Util *util_in, OpticalFlow *opticalflow_in,
        Flash *flash_in, UARTDriver *const (&serial_ports)[NUM_SERIAL_PORTS]);
    virtual ~HAL() = default;

    HAL(const HAL &) = delete;
    HAL &operator=(const HAL &) = delete;

    // Starts the board and runs callbacks; never returns.
    virtual void run(int argc, char *const argv[], Callbacks *callbacks) const = 0;

    // Serial port n (0 to 9), null beyond.
    UARTDriver *serial(uint8_t n) const { return n < NUM_SERIAL_PORTS ? serial_array[n] : nullptr; }

    I2CDeviceManager *i2c_mgr;
    SPIDeviceManager *spi;
    void *reserved; // a driver slot this board leaves null
    AnalogIn *analogin;
    Storage *storage;
    UARTDriver *console;
    GPIO *gpio;
    RCInput *rcin;
    RCOutput *rcout;
    Scheduler *scheduler;
    Util *util;
    OpticalFlow *opticalflow;
    Flash *flash;
    CANIface *can[NUM_CAN_IFACES];
    UARTDriver *serial_array[NUM_SERIAL_PORTS];
};

// The HAL object for reading, and for the one modification the system
// makes (installing CAN interface 0). Defined by the board port.
const HAL &get_HAL();
HAL &get_HAL_mutable();

} // namespace HK_HAL

extern const HK_HAL::HAL &hal;

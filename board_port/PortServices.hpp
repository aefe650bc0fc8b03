// ChibiOS::PortServices: what the bus, pin, analog, RC input and CAN
// drivers of the board port need from the rest of the board, gathered in
// one narrow interface so each driver is a self-contained class that the
// HAL object can own, and runs the same on the board, in the simulator and
// under test.
//
// The board's HAL object implements it over the console, the persistent
// data (bus counters), the scheduler's expected-delay flag, the vehicle's
// arming state, the status-text sink, the servo output functions and the
// board configuration. Every call is short and never blocks, except panic()
// which does not return on the board.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

namespace ChibiOS {

class PortServices {
public:
    // Writes text to the console as it stands.
    virtual void console(const char *text) = 0;
    // A status text to the ground station: severity 0 (emergency) to 7 (debug).
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // A line of the CAN manager's text log.
    virtual void can_log(const char *text) = 0;
    // True while the main thread is inside a declared expected delay.
    virtual bool in_expected_delay() = 0;
    virtual bool soft_armed() = 0;
    // Persistent bus counters; called inside a kernel critical section.
    virtual void count_spi_transfer() = 0;
    virtual void count_i2c_transfer() = 0;
    virtual void add_i2c_isr_count(uint32_t n) = 0;
    // True when servo output `output` (1-based) has the GPIO function.
    virtual bool output_is_gpio(uint8_t output) = 0;
    // The USB connection flag kept by the USB driver.
    virtual bool usb_connected() = 0;
    // The board's alternative pin configuration (0 = none).
    virtual uint8_t alt_config() = 0;
    // Stops the system with the message.
    virtual void panic(const char *text) = 0;

protected:
    ~PortServices() = default;
};

// 64-bit µs since start, from any context.
inline uint64_t port_micros64()
{
    syssts_t sts = chSysGetStatusAndLockX();
    uint64_t t = chVTGetTimeStampI();
    chSysRestoreStatusX(sts);
    return t;
}

// A computed µs wait as a kernel interval: values beyond the largest finite
// interval wait that long instead of being cut to their low 16 bits (which
// turns 65536 into "do not wait"); 0 stays 0.
inline sysinterval_t port_interval_us(uint32_t us)
{
    return us > TIME_MAX_INTERVAL ? TIME_MAX_INTERVAL : sysinterval_t(us);
}

} // namespace ChibiOS

#pragma once
// HK_HAL::GPIO: the board's general-purpose pins by number: modes, levels,
// edge interrupts with a µs time stamp, and the pin-to-servo-output map.
// Interrupt handlers run in interrupt context: they must be short and take
// no locks.

#include "hal/Functor.hpp"
#include "hal/Scheduler.hpp"

#include <cstddef>
#include <cstdint>

namespace HK_HAL {

class DigitalSource;

class GPIO {
public:
    enum INTERRUPT_TRIGGER_TYPE {
        INTERRUPT_NONE = 0, // detaches
        INTERRUPT_FALLING = 1,
        INTERRUPT_RISING = 2,
        INTERRUPT_BOTH = 3,
    };

    // Edge handler: (pin, level after the edge, time stamp in µs).
    typedef Functor<void, uint8_t, bool, uint32_t> irq_handler_fn_t;

    virtual ~GPIO() = default;

    virtual void init() = 0;
    // Input (0) or output (1).
    virtual void pinMode(uint8_t pin, uint8_t output) = 0;
    // With an alternate function. Default: nothing.
    virtual void pinMode(uint8_t pin, uint8_t output, uint8_t alt)
    {
        (void)pin;
        (void)output;
        (void)alt;
    }
    virtual uint8_t read(uint8_t pin) = 0;
    virtual void write(uint8_t pin, uint8_t value) = 0;
    virtual void toggle(uint8_t pin) = 0;
    virtual bool valid_pin(uint8_t pin) const = 0;
    // The servo output a pin belongs to; false when none.
    virtual bool pin_to_servo_channel(uint8_t pin, uint8_t &servo_ch) const = 0;
    // Saves and restores a pin's full mode.
    virtual bool get_mode(uint8_t pin, uint32_t &mode) = 0;
    virtual void set_mode(uint8_t pin, uint32_t mode) = 0;
    // A new pin object for pin n, or null.
    virtual DigitalSource *channel(uint16_t n) = 0;
    // Attaches fn to the pin's edges (INTERRUPT_NONE detaches); true on
    // success.
    virtual bool attach_interrupt(uint8_t pin, irq_handler_fn_t fn,
                                  INTERRUPT_TRIGGER_TYPE mode) = 0;
    virtual bool attach_interrupt(uint8_t pin, Proc proc, INTERRUPT_TRIGGER_TYPE mode) = 0;
    // Waits up to timeout_us for the edge; true when it came.
    virtual bool wait_pin(uint8_t pin, INTERRUPT_TRIGGER_TYPE mode, uint32_t timeout_us) = 0;
    virtual bool usb_connected() = 0;
    virtual void timer_tick() = 0;
    // Writes a reason into buffer and returns false when a pin blocks arming.
    virtual bool arming_checks(size_t buflen, char *buffer) const = 0;

    // Detaches any handler: first as a Functor handler, then, when that
    // fails, as a plain function. Returns the result of the last attempt.
    bool detach_interrupt(uint8_t pin);
};

} // namespace HK_HAL

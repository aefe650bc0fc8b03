#pragma once
// HK_HAL::Scheduler: the board's threads and sleeps as seen by the rest of
// the system. The main thread sleeps through delay(), declares long waits
// with expect_delay_ms() so the stall monitor leaves it alone, and other
// components register 1 kHz callbacks on the timer and io threads or start
// threads of their own by priority class.
//
// The board's behaviour for each operation (threads, priorities, the stall
// monitor) belongs to the board port; this class fixes the operation order
// and holds the delay-callback defaults.

#include "hal/Functor.hpp"

#include <cstdint>

namespace HK_HAL {

// A plain callback with no arguments.
typedef void (*Proc)(void);

class Scheduler {
public:
    // Priority classes for thread_create; the board maps each to a fixed
    // priority and adds the caller's signed offset (clamped to 2..255).
    enum priority_base {
        PRIORITY_BOOST = 0,
        PRIORITY_MAIN = 1,
        PRIORITY_SPI = 2,
        PRIORITY_I2C = 3,
        PRIORITY_CAN = 4,
        PRIORITY_TIMER = 5,
        PRIORITY_RCOUT = 6,
        PRIORITY_LED = 7,
        PRIORITY_RCIN = 8,
        PRIORITY_IO = 9,
        PRIORITY_UART = 10,
        PRIORITY_STORAGE = 11,
        PRIORITY_SPARE_12 = 12, // no thread of this board uses 12 or 13
        PRIORITY_SPARE_13 = 13,
    };

    virtual ~Scheduler() = default;

    // Starts the board's service threads. Init only.
    virtual void init() = 0;
    // Sleeps ms milliseconds; long main-thread sleeps run the delay callback.
    virtual void delay(uint16_t ms) = 0;
    // Sleeps the calling thread us microseconds.
    virtual void delay_microseconds(uint16_t us) = 0;
    // Main thread: sleeps us microseconds and wakes at a raised priority.
    virtual void delay_microseconds_boost(uint16_t us) = 0;
    // Declares (ms > 0) or ends (ms = 0) an expected long main-thread delay.
    virtual void expect_delay_ms(uint32_t ms) = 0;
    // True while stall detection must be suppressed.
    virtual bool in_expected_delay() const = 0;
    // Ends a priority boost.
    virtual void boost_end() = 0;
    // Stores proc to run during main-thread sleeps of at least min_time_ms.
    virtual void register_delay_callback(Proc proc, uint16_t min_time_ms);
    // True while the delay callback runs.
    virtual bool in_delay_callback() const { return _in_delay_callback; }
    // Adds a 1 kHz callback on the timer thread.
    virtual void register_timer_process(Functor<void> proc) = 0;
    // Adds a 1 kHz callback on the io thread.
    virtual void register_io_process(Functor<void> proc) = 0;
    // Stores one function run by the timer thread after its callbacks.
    virtual void register_timer_failsafe(Proc proc, uint32_t period_us) = 0;
    // Marks the end of start-up; allowed once.
    virtual void set_system_initialized() = 0;
    virtual bool is_system_initialized() = 0;
    // Reboots the board; never returns.
    virtual void reboot(bool hold_in_bootloader) = 0;
    // Only meaningful for simulated clocks. Default: nothing.
    virtual void stop_clock(uint64_t time_usec) { (void)time_usec; }
    // True on the thread that runs setup() and loop().
    virtual bool in_main_thread() const = 0;
    // Disables interrupts; returns an opaque state for restore_interrupts.
    virtual void *disable_interrupts_save() = 0;
    virtual void restore_interrupts(void *state) = 0;
    // Runs the delay callback when one is registered and it is not already
    // running; in_delay_callback() is true while it runs.
    virtual void call_delay_cb();
    // Starts a thread running proc; false on failure.
    virtual bool thread_create(Functor<void> proc, const char *name, uint32_t stack_size,
                               priority_base base, int8_t priority) = 0;

protected:
    // Minimum main-thread sleep, in ms, for the delay callback to run.
    uint16_t delay_callback_min_ms() const { return _min_delay_cb_ms; }

private:
    Proc _delay_cb = nullptr;
    uint16_t _min_delay_cb_ms = 0;
    bool _in_delay_callback = false;
};

} // namespace HK_HAL

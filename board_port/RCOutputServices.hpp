// ChibiOS::RCOutputServices: what the servo output driver needs from the
// rest of the system: the board state (initialised, armed, watchdog
// reset), the board parameters (safety mask, safety button rule), the
// output functions of each channel (GPIO or alarm), the tone alarm, the
// ground-station text channel, the scheduler's thread calls and DMA-capable
// memory.
//
// The base class is the board alone: initialised, disarmed, no parameters,
// no output functions, texts dropped, threads and memory straight from the
// kernel. HAL_ChibiOS installs the vehicle's implementation before init().
// Each call says the thread it comes from; none may block for long.
#pragma once

#include "hal/Functor.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/stm32/Pwm.hpp"

#include <cstddef>
#include <cstdint>

namespace ChibiOS {

class RCOutputServices {
public:
    // Servo functions that give a whole timer group to the tone alarm.
    static constexpr uint16_t FUNCTION_ALARM = 138;
    static constexpr uint16_t FUNCTION_ALARM_INVERTED = 139;

    virtual ~RCOutputServices() = default;

    // The system has finished start-up (the output threads wait for it).
    virtual bool system_initialised() { return true; }
    // The vehicle's armed flag; DShot sends throttle only while armed.
    virtual bool soft_armed() { return false; }
    // BRD_SAFETY_MASK: outputs allowed to move while safety is on. Timer
    // thread, every 100 ms.
    virtual uint32_t safety_mask() { return 0; }
    // The board's rule for the safety button, given the number of 100 ms
    // samples it has been held: true when safety should toggle now.
    virtual bool safety_button_handle_pressed(uint8_t presses) { return presses == 10; }
    // Output functions of channel chan (0-based): whether it is a GPIO pin,
    // and its function number (FUNCTION_ALARM...). init() only.
    virtual bool channel_is_gpio(uint8_t chan)
    {
        (void)chan;
        return false;
    }
    virtual uint16_t channel_function(uint8_t chan)
    {
        (void)chan;
        return 0;
    }
    // Hands a timer group to the tone alarm; false when it cannot take it.
    virtual bool tone_alarm_init(const stm32::PWMConfig &cfg, stm32::PWMDriver *drv,
                                 uint8_t timer_channel, bool active_high)
    {
        (void)cfg;
        (void)drv;
        (void)timer_channel;
        (void)active_high;
        return false;
    }
    // A text to the ground stations (severity 3 = error). Any thread.
    virtual void send_text(uint8_t severity, const char *text)
    {
        (void)severity;
        (void)text;
    }
    // True on the main thread.
    virtual bool in_main_thread() { return true; }
    // The last reset was a watchdog reset; then the safety state is not
    // copied into the persistent data.
    virtual bool was_watchdog_reset() { return false; }
    virtual void save_safety_state(uint8_t state) { (void)state; }
    // Registers a 1 kHz timer-thread callback. The base registers nothing:
    // the caller then runs safety_update() itself.
    virtual void register_timer_process(Functor<void> proc) { (void)proc; }
    // Starts a thread running fn(arg) (never returning) with stack_bytes of
    // stack at prio; its handle, or null when it cannot be created.
    virtual thread_t *thread_create(tfunc_t fn, void *arg, const char *name, uint32_t stack_bytes,
                                    tprio_t prio);
    // Zero-filled memory that DMA can reach; null when none is left.
    virtual void *malloc_dma(size_t size);
    virtual void free_dma(void *ptr);
};

} // namespace ChibiOS

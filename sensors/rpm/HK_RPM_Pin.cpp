/*
 * Measures rotation speed from the time between pulses on a GPIO pin. The rising-edge handler adds
 * intervals to a per-instance counter; update() drains it, converts the mean to RPM and rates its
 * agreement with earlier output. update() also follows changes of the pin setting. Taking or
 * clearing the sums needs interrupts disabled, because the handler adds to them.
 */
#include "sensors/rpm/HK_RPM_Pin.hpp"

#include "hal/GPIO.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"

#include <cmath>

HK_RpmPulseCounter HK_RPM_Pin::irq_state[HK_RPM::MAX_INSTANCES];

namespace {
constexpr uint32_t READING_TIMEOUT_MS = 1000;
} // namespace

HK_RPM_Pin::HK_RPM_Pin(HK_RPM &rpm, uint8_t instance, HK_RPM::RPM_State &state)
    : HK_RPM_Backend(rpm, instance, state)
{
    irq_state[instance] = HK_RpmPulseCounter();
}

HK_RPM_Pin::~HK_RPM_Pin()
{
    // The handler is bound to this object, so the pin must be released before the object goes
    // away.
    if (_interrupt_attached && hal.gpio != nullptr) {
        (void)hal.gpio->attach_interrupt(_pin, HK_HAL::GPIO::irq_handler_fn_t(),
                                         HK_HAL::GPIO::INTERRUPT_NONE);
    }
}

void HK_RPM_Pin::irq_handler(uint8_t pin, bool level, uint32_t timestamp_us)
{
    (void)pin;
    (void)level;
    irq_state[_instance].pulse(timestamp_us);
}

void HK_RPM_Pin::update()
{
    HK_HAL::GPIO *gpio = hal.gpio;
    const int8_t want = params().pin.get();
    // A setting of -1 becomes 255, the initial _pin, so nothing is attached at start-up.
    const uint8_t want_pin = uint8_t(want);
    if (gpio != nullptr && want_pin != _pin) {
        if (_interrupt_attached) {
            (void)gpio->attach_interrupt(_pin, HK_HAL::GPIO::irq_handler_fn_t(),
                                         HK_HAL::GPIO::INTERRUPT_NONE);
            _interrupt_attached = false;
        }
        void *irq = hal.scheduler->disable_interrupts_save();
        irq_state[_instance].clear();
        hal.scheduler->restore_interrupts(irq);
        // Stored before attaching, so a failed attach warns once and is not retried until the
        // setting changes.
        _pin = want_pin;
        if (want > 0) {
            gpio->pinMode(_pin, 0);
            if (gpio->attach_interrupt(
                    _pin,
                    HK_HAL::GPIO::irq_handler_fn_t::bind<HK_RPM_Pin, &HK_RPM_Pin::irq_handler>(
                        this),
                    HK_HAL::GPIO::INTERRUPT_RISING)) {
                _interrupt_attached = true;
            } else {
                HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_WARNING,
                                             "RPM: Failed to attach to pin %d", int(_pin));
            }
        }
    }

    const uint32_t now_ms = HK_HAL::millis();
    if (irq_state[_instance].has_pulses()) {
        uint32_t sum = 0;
        uint32_t count = 0;
        void *irq = hal.scheduler->disable_interrupts_save();
        irq_state[_instance].take(sum, count);
        hal.scheduler->restore_interrupts(irq);

        // Two intervals totalling 20000 µs average 10000 µs, which is 6000 RPM at scaling 1. The
        // count cannot be zero after has_pulses().
        const float dt_avg = float(sum) / float(count);
        // Must be read before apply() changes the filter's output.
        const float previous = _signal_quality_filter.get();
        const float rpm = params().scaling * (1.0e6f / dt_avg) * 60.0f;
        _state.rate_rpm = _signal_quality_filter.apply(rpm);
        const float maximum = params().maximum;
        float q = 0.0f;
        if ((maximum <= 0.0f || rpm <= maximum) && rpm >= params().minimum) {
            if (!(fabsf(previous) < 1e-30f)) {
                // With previous 1000 and rpm 1100, rel is 0.1 and q is 0.81.
                float rel = fabsf(rpm - previous) / previous;
                rel = rel < 0.0f ? 0.0f : (rel > 1.0f ? 1.0f : rel);
                q = (1.0f - rel) * (1.0f - rel);
            }
            _state.last_reading_ms = now_ms;
        }
        // Smoothed: from 0, a steady q of 1 passes 0.5 on the seventh update with pulses.
        _state.signal_quality = 0.1f * q + 0.9f * _state.signal_quality;
    }
    if (now_ms - _state.last_reading_ms > READING_TIMEOUT_MS) {
        _state.signal_quality = 0.0f;
        _state.rate_rpm = 0.0f;
    }
}

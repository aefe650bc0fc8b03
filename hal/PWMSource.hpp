#pragma once
// HK_HAL::PWMSource: measures the width of pulses on one GPIO pin from its
// edge interrupts, for sensors that report a value as a pulse width
// (rangefinders, RPM, wind vanes). The interrupt handler records each
// complete pulse; the owner reads the last width or the average since its
// previous read from its own thread.
//
// Concurrency: the handler runs in interrupt context and shares the pulse
// fields with the readers, which read them with interrupts disabled.

#include <cstdint>

namespace HK_HAL {

class PWMSource {
public:
    PWMSource() = default;
    ~PWMSource();

    PWMSource(const PWMSource &) = delete;
    PWMSource &operator=(const PWMSource &) = delete;

    // Moves measurement to pin new_pin (0 or negative: none) and attaches
    // to both edges. subsystem names the owner in warnings. Returns whether
    // an interrupt is attached; a call with the current pin changes nothing.
    bool set_pin(int16_t new_pin, const char *subsystem);
    int16_t pin() const { return _pin; }

    // The last pulse width in µs, then clears it (0 when none since).
    uint16_t get_pwm_us();
    // The average width in µs since the last call, then restarts it (0
    // when no pulse was seen).
    uint16_t get_pwm_avg_us();

    // Edge handler, interrupt context: (pin, level after the edge, µs).
    void irq_handler(uint8_t pin, bool pin_high, uint32_t timestamp_us);

private:
    int16_t _pin = -1;
    bool _interrupt_attached = false;
    uint32_t _pulse_start_us = 0;
    uint32_t _irq_value_us = 0;
    uint32_t _value_sum_us = 0;
    uint32_t _value_count = 0;
};

} // namespace HK_HAL

#pragma once
// HK_RPM_Pin (TYPE 1 or 2): pulses on a GPIO pin. The rising-edge
// handler (interrupt context) sums the intervals between pulses; update()
// takes the sum with interrupts disabled, turns the mean interval into
// RPM (SCALING x 60 / interval), passes it through a 5-sample mode filter
// and rates its agreement with the filter's previous output as the
// signal quality (edge rules: HK_RpmPulseCounter). No trusted reading for 1 s gives rate and
// quality 0.
//
// Context: update() main thread; irq_handler() interrupt context (integer
// work only, no locks, no loops).

#include "core/filter/ModeFilter.hpp"
#include "sensors/rpm/HK_RpmPulseCounter.hpp"
#include "sensors/rpm/HK_RPM_Backend.hpp"

class HK_RPM_Pin : public HK_RPM_Backend {
public:
    HK_RPM_Pin(HK_RPM &rpm, uint8_t instance, HK_RPM::RPM_State &state);
    ~HK_RPM_Pin() override;

    void update() override;

    // The edge handler of instance's pin: (pin, level, time µs).
    void irq_handler(uint8_t pin, bool level, uint32_t timestamp_us);

private:
    // Shared with the interrupt handler, one per instance.
    static HK_RpmPulseCounter irq_state[HK_RPM::MAX_INSTANCES];

    uint8_t _pin = 255;
    bool _interrupt_attached = false;
    ModeFilter<float, 5> _signal_quality_filter{3};
};

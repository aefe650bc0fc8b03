// The simulated board's output timers and their update DMA: it turns what
// the servo output driver programs into waveforms on the eight output
// pins, and is the pulse observer the vehicle physics reads (as a servo
// or ESC wired to the pin would).
//
// Continuous PWM is read from the registers when asked (pulse width and
// period per pin, complementary outputs included: a pin on a timer's N
// output sees only what CCxNE enables, and advanced timers drive nothing
// without the main output enable). A timer with a period of 0 is in
// one-shot use: each update-event trigger (EGR.UG) gives one pulse of the
// compare value on each enabled pin, which is counted. An enabled DMA
// stream aimed at a timer's burst register with update DMA on moves one
// slot of words per update event into the compare registers: the model
// copies the whole buffer at the start, hands each pin's slot train to the
// attached observers, and ends the stream (transfer-complete interrupt)
// after slots x period.
//
// DShot pins are read by the physics through a built-in ESC: the last
// throttle frame (value 48..2047) within 100 ms maps back onto
// 1000..2000 µs, a stop or command frame reads 1000 µs. One-shot pulses
// are read as an ESC that detects its protocol by the width would:
// 100..300 µs is OneShot125 (125..250 µs standing for 1000..2000 µs, so
// read x8), wider pulses as they are (OneShot). Fast continuous PWM is a
// brushed motor's drive, read as its duty (motor_duty). The relay pads
// (GPIO 0 on PB3, 50-57 on the output pins, 58 on PA0) read their level
// while the firmware drives them as outputs (pad_level).
//
// Attach with stm32::attach_timer_dma_listener() (attach() does it). Kernel
// context only: one simulated CPU, no locks.
#pragma once

#include "platform/stm32/host/TimerDmaHost.hpp"
#include "sim/world/ActuatorInput.hpp"
#include "sim/board/OutputBurst.hpp"

#include <cstdint>
#include <vector>

namespace sim {

// Told of every timer register write the model sees (the tone alarm's
// recorder), after the model itself.
class TimerWriteObserver {
public:
    virtual void timer_written(uint8_t tim, stm32::TimReg reg, uint32_t value) = 0;

protected:
    ~TimerWriteObserver() = default;
};

class OutputTimerModel final : public ActuatorInput, public stm32::TimerDmaListener {
public:
    static constexpr uint8_t NUM_OUTPUTS = 8;

    // The board's wiring of one output pin.
    struct Pin {
        const char *name;   // "PA3"
        uint8_t timer;      // TIMn
        uint8_t channel;    // 0-based timer channel
        bool complementary; // the channel's N output
    };
    static const Pin PINS[NUM_OUTPUTS];

    OutputTimerModel() = default;
    ~OutputTimerModel();

    // Makes this the model of the timers and streams (resetting them).
    void attach();
    void detach();
    void add_observer(BurstObserver *obs) { _observers.push_back(obs); }
    // Adds a timer write observer (borrowed; it must outlive the model's use).
    void add_timer_observer(TimerWriteObserver *obs) { _timer_observers.push_back(obs); }

    // ActuatorInput: the last pulse width in µs (rounded), 0 when idle.
    uint16_t pulse_width_us(uint8_t channel) const override;
    bool motor_duty(uint8_t channel, double &duty) const override;
    int pad_level(uint8_t gpio) const override;

    // Exact figures for tests. Continuous PWM: high time and period in µs
    // (0 when the pin is idle or in one-shot use).
    double pwm_high_us(uint8_t output) const;
    double pwm_period_us(uint8_t output) const;
    // One-shot: triggers seen on the pin and the width of the last pulse.
    uint32_t oneshot_triggers(uint8_t output) const
    {
        return output < NUM_OUTPUTS ? _oneshot[output].triggers : 0;
    }
    double oneshot_width_us(uint8_t output) const
    {
        return output < NUM_OUTPUTS ? _oneshot[output].width_us : 0.0;
    }
    // Bursts completed on the pin.
    uint32_t bursts(uint8_t output) const
    {
        return output < NUM_OUTPUTS ? _burst_count[output] : 0;
    }
    // Counter clock of timer tim in Hz, from its prescaler.
    static uint32_t counter_hz(uint8_t tim);

    // stm32::TimerDmaListener
    void timer_written(uint8_t tim, stm32::TimReg reg, uint32_t value) override;
    void dma_enabled(uint8_t id) override;
    void dma_disabled(uint8_t id) override;

private:
    struct OneShot {
        uint32_t triggers = 0;
        double width_us = 0.0;
    };
    struct DshotSeen {
        uint64_t at_us = 0;
        uint16_t width_us = 0;
    };
    static bool pin_enabled(const Pin &p, bool &active_low);
    void start_burst(uint8_t stream, uint8_t tim);
    void finish_burst(uint8_t stream, uint8_t tim, std::vector<uint32_t> last_slot);
    void note_dshot(const OutputBurst &b);

    bool _attached = false;
    OneShot _oneshot[NUM_OUTPUTS];
    uint32_t _burst_count[NUM_OUTPUTS] = {};
    DshotSeen _dshot[NUM_OUTPUTS];
    uint64_t _pending_event[16] = {};
    std::vector<BurstObserver *> _observers;
    std::vector<TimerWriteObserver *> _timer_observers;
};

} // namespace sim

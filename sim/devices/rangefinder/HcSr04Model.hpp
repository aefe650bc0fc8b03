// HcSr04Model: an HC-SR04 ultrasonic module on two GPIO pads of the
// simulated board. A trigger pulse of 10 µs or more on its trigger pad
// starts a ping (ignored while one is under way): 450 µs after the
// trigger's falling edge the module drives its echo pad high for 58 µs per
// cm of range (the sound's round trip), or for 38 ms when nothing answers
// within its reach. Reach 0.02-4 m, accuracy 3 mm, resolution 1 mm.
//
// Kernel context only (the kernel's events and the pad observer).
#pragma once

#include "platform/stm32/host/PadHardware.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class HcSr04Model : public RangefinderModel, public stm32::PadObserver {
public:
    static constexpr uint32_t TRIGGER_MIN_US = 10;
    static constexpr uint32_t ECHO_DELAY_US = 450;
    static constexpr double ECHO_US_PER_CM = 58.0;
    static constexpr uint32_t NO_ECHO_US = 38000;

    // echo_pin and trigger_pin: GPIO numbers (50-57).
    HcSr04Model(const char *name, int echo_pin, int trigger_pin, const Scene &scene,
                const VirtualClockPort &clock, const TruthHistory &truth, uint64_t run_seed);
    ~HcSr04Model();
    HcSr04Model(const HcSr04Model &) = delete;
    HcSr04Model &operator=(const HcSr04Model &) = delete;

    // Kernel context, once: the echo pad low, the trigger pad watched.
    void start();
    void pad_changed(stm32::ioline_t line, uint8_t level) override;

    uint32_t pings() const { return _pings; }

private:
    void echo_start();
    void echo_end();

    stm32::ioline_t _echo = 0;
    stm32::ioline_t _trigger = 0;
    bool _watching = false;
    bool _busy = false;
    uint64_t _trigger_rise_us = 0;
    uint64_t _event = 0;
    uint32_t _pings = 0;
};

} // namespace sim

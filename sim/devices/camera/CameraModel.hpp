// A still camera wired to the board: it watches its trigger (the pulse on
// a servo output, as a camera's servo-style input reads it, or a GPIO pad
// a relay closes), counts each shot with its virtual time and, when
// wired, answers each with its hot-shoe signal on another pad a set delay
// later (the level the flash contact gives, held for a few ms).
// Deterministic: polled every millisecond of virtual time.
//
// Kernel context only (scheduled events), like the board's other models.
#pragma once

#include "platform/stm32/Pal.hpp"
#include "sim/world/ActuatorInput.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class CameraModel {
public:
    struct Config {
        int trigger_output = -1; // servo output 1..8 carrying the trigger pulse
        int trigger_pin = -1;    // or a GPIO pad 50..58 a relay drives high
        int feedback_pin = -1;   // GPIO pad 50..58 of the hot shoe, -1 none
        uint32_t feedback_delay_us = 30000;
        uint8_t feedback_level = 1; // the level of the hot-shoe signal
        uint32_t feedback_width_us = 10000;
        uint16_t on_threshold_us = 1200; // a pulse at least this wide is "on"
    };

    // outputs borrowed (the board's output timers); outlives the model.
    CameraModel(const Config &config, const ActuatorInput &outputs);
    ~CameraModel();
    CameraModel(const CameraModel &) = delete;
    CameraModel &operator=(const CameraModel &) = delete;

    // The pad line of GPIO pin 50..58; false for another number.
    static bool line_of_pin(int pin, stm32::ioline_t &line);
    // False when the configuration names no trigger or a bad pin.
    bool valid() const;
    // Starts the millisecond poll (and the hot shoe's idle level).
    void start();

    // Virtual times (µs) of each shot and of each hot-shoe signal.
    const std::vector<uint64_t> &shots() const { return _shots; }
    const std::vector<uint64_t> &feedback_times() const { return _feedback; }

private:
    void tick();
    bool trigger_on() const;
    void fire_feedback();

    Config _config;
    const ActuatorInput &_outputs;
    stm32::ioline_t _trigger_line = 0;
    stm32::ioline_t _feedback_line = 0;
    bool _was_on = false;
    uint64_t _next_tick_us = 0;
    uint64_t _tick_event = 0;
    std::vector<uint64_t> _shots;
    std::vector<uint64_t> _feedback;
};

} // namespace sim

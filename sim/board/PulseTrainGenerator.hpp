// A pulse train on the RC input pin (PB5) of the simulated board, as an RC
// receiver's PPM output: per frame, each channel is a 400 µs low pulse
// followed by the rest of its period high (period = channel value in µs),
// then a sync gap filling the frame. Frames repeat until stop(). Every level
// change is a kernel event at its exact virtual time.
//
// inject_overcapture() makes the capture timer flag an overcapture at the
// next falling edge, as if the firmware had been too late to read it.
//
// Kernel context only.
#pragma once

#include "platform/stm32/Pal.hpp"

#include <cstdint>

namespace sim {

class PulseTrainGenerator {
public:
    static constexpr uint8_t MAX_CHANNELS = 16;
    static constexpr uint16_t PULSE_US = 400;

    explicit PulseTrainGenerator(stm32::ioline_t line);
    ~PulseTrainGenerator();
    PulseTrainGenerator(const PulseTrainGenerator &) = delete;
    PulseTrainGenerator &operator=(const PulseTrainGenerator &) = delete;

    // Starts PPM frames of frame_us with n channel periods (µs, each above
    // PULSE_US); false for bad arguments (nothing starts).
    bool start_ppm(const uint16_t *channels_us, uint8_t n, uint32_t frame_us = 20000);
    void stop();
    void inject_overcapture() { _overcapture = true; }
    uint32_t frames_sent() const { return _frames; }

private:
    void step();
    uint32_t segment_us(uint16_t index) const;

    stm32::ioline_t _line;
    uint16_t _channels[MAX_CHANNELS] = {};
    uint8_t _n = 0;
    uint32_t _frame_us = 0;
    uint16_t _segment = 0; // even: low pulse, odd: high part
    uint8_t _level = 1;
    uint64_t _next_us = 0;
    uint64_t _event = 0;
    uint32_t _frames = 0;
    bool _overcapture = false;
};

} // namespace sim

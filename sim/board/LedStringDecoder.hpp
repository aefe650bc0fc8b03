// Decodes serial LED strings from output bursts: NeoPixel strings (24 bits
// per LED, a 1 high for more than half the slot, green-red-blue or
// red-green-blue order) and ProfiLED strings (active-low data, 25 bits per
// LED: a start bit of 1 then blue, red, green, with a 1 leaving the line
// high for the whole slot; a separate clock pin pulses in every data slot).
// It keeps the last frame seen on each output and a history of the last
// MAX_HISTORY bursts of each with their virtual start times, so a test can
// see what a string showed and when.
#pragma once

#include "sim/board/OutputBurst.hpp"

#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

struct LedColour {
    uint8_t red, green, blue;
    bool operator==(const LedColour &o) const
    {
        return red == o.red && green == o.green && blue == o.blue;
    }
};

class LedStringDecoder final : public BurstObserver {
public:
    static constexpr uint8_t NUM_PINS = 8;
    static constexpr size_t MAX_HISTORY = 512;

    // One decoded frame and the virtual time its burst started.
    struct TimedFrame {
        uint64_t start_us;
        std::vector<LedColour> leds;
    };

    void burst(const OutputBurst &b) override;

    // The last burst on out, raw.
    const OutputBurst *last_burst(uint8_t out) const;
    // The LEDs of the last burst on out, NeoPixel (grb: green first).
    std::vector<LedColour> neopixel(uint8_t out, bool grb) const;
    // The LEDs of the last ProfiLED frame on data pin out, whose clock is
    // clock_out; the start bits must be 1 and the clock must pulse in
    // every data slot, else an empty result.
    std::vector<LedColour> profiled(uint8_t out, uint8_t clock_out) const;
    // Every kept NeoPixel frame of out, oldest first (bursts that decode
    // to no LED are left out).
    std::vector<TimedFrame> neopixel_history(uint8_t out, bool grb) const;
    // The LEDs of one burst, NeoPixel.
    static std::vector<LedColour> decode_neopixel(const OutputBurst &b, bool grb);

private:
    std::vector<OutputBurst> _last{NUM_PINS};
    std::deque<OutputBurst> _history[NUM_PINS];
    bool _seen[NUM_PINS] = {};
};

} // namespace sim

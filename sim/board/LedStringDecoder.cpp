/*
 * Stores bursts raw, as the latest one and in a bounded history per output, and decodes them only
 * when asked. Both decoders skip slot 0 and then walk the slots one whole LED at a time,
 * collecting bits most significant first. A partial LED at the end of a burst is dropped.
 */
#include "sim/board/LedStringDecoder.hpp"

#include <utility>

namespace sim {

void LedStringDecoder::burst(const OutputBurst &b)
{
    if (b.output < NUM_PINS) {
        _last[b.output] = b;
        _seen[b.output] = true;
        std::deque<OutputBurst> &h = _history[b.output];
        h.push_back(b);
        if (h.size() > MAX_HISTORY) {
            h.pop_front();
        }
    }
}

const OutputBurst *LedStringDecoder::last_burst(uint8_t out) const
{
    return (out < NUM_PINS && _seen[out]) ? &_last[out] : nullptr;
}

std::vector<LedColour> LedStringDecoder::neopixel(uint8_t out, bool grb) const
{
    const OutputBurst *b = last_burst(out);
    return b != nullptr ? decode_neopixel(*b, grb) : std::vector<LedColour>();
}

std::vector<LedStringDecoder::TimedFrame> LedStringDecoder::neopixel_history(uint8_t out,
                                                                             bool grb) const
{
    std::vector<TimedFrame> frames;
    if (out >= NUM_PINS) {
        return frames;
    }
    for (const OutputBurst &b : _history[out]) {
        std::vector<LedColour> leds = decode_neopixel(b, grb);
        if (!leds.empty()) {
            frames.push_back({b.start_us, std::move(leds)});
        }
    }
    return frames;
}

std::vector<LedColour> LedStringDecoder::decode_neopixel(const OutputBurst &burst, bool grb)
{
    std::vector<LedColour> leds;
    const OutputBurst *b = &burst;
    // Data starts after the idle first slot; LEDs end at the latch (a run
    // of low slots).
    for (size_t s = 1; s + 24 <= b->active_ticks.size(); s += 24) {
        // A data bit has some high time whether it is 0 or 1, so an LED whose first slot has none
        // is the latch.
        if (b->high_ticks(s) == 0) {
            break;
        }
        uint32_t bits = 0;
        for (size_t i = 0; i < 24; i++) {
            // Doubling the high time avoids halving an odd period: of 25 ticks, 13 high gives 26
            // and reads as 1, while 12 gives 24 and reads as 0.
            bits = (bits << 1) | (2 * b->high_ticks(s + i) > b->period_ticks ? 1U : 0U);
        }
        const uint8_t first = uint8_t(bits >> 16), second = uint8_t(bits >> 8),
                      third = uint8_t(bits);
        leds.push_back(grb ? LedColour{second, first, third} : LedColour{first, second, third});
    }
    return leds;
}

std::vector<LedColour> LedStringDecoder::profiled(uint8_t out, uint8_t clock_out) const
{
    std::vector<LedColour> leds;
    const OutputBurst *b = last_burst(out);
    const OutputBurst *clk = last_burst(clock_out);
    // The two bursts are read slot by slot with one index, so they must have the same length.
    if (b == nullptr || clk == nullptr || clk->active_ticks.size() != b->active_ticks.size()) {
        return leds;
    }
    for (size_t s = 1; s + 25 <= b->active_ticks.size(); s += 25) {
        if (clk->active_ticks[s] == 0) {
            break; // no clock: the frame ended
        }
        uint32_t bits = 0;
        for (size_t i = 0; i < 25; i++) {
            if (clk->active_ticks[s + i] == 0) {
                // A clock gap inside an LED voids the whole result, whereas a gap at an LED's
                // first slot only ends the frame.
                return {};
            }
            // Active-low data: a 1 leaves the line high all slot.
            bits = (bits << 1) | (b->active_ticks[s + i] == 0 ? 1U : 0U);
        }
        if ((bits >> 24) != 1) {
            break; // the trailing clock-only LEDs carry a 0 start bit
        }
        // Below the start bit in bit 24 lie blue in bits 23 to 16, red in 15 to 8 and green in 7
        // to 0.
        leds.push_back(LedColour{uint8_t(bits >> 8), uint8_t(bits), uint8_t(bits >> 16)});
    }
    return leds;
}

} // namespace sim

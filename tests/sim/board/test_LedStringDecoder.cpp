// The serial LED decoder's timed history: NeoPixel bursts built here from
// the wire encoding (a 1 high for two thirds of its slot, a 0 for one
// third, an idle first slot and a low latch) decode to their colours with
// their start times, oldest first, bounded in length.
#include <gtest/gtest.h>

#include <vector>

#include "sim/board/LedStringDecoder.hpp"

namespace {

sim::OutputBurst neopixel_burst(uint8_t out, uint64_t start_us,
                                const std::vector<sim::LedColour> &leds)
{
    sim::OutputBurst b;
    b.output = out;
    b.start_us = start_us;
    b.counter_hz = 8000000;
    b.period_ticks = 12;
    b.active_low = false;
    b.active_ticks.push_back(0); // idle first slot
    for (const sim::LedColour &c : leds) {
        const uint32_t grb = uint32_t(c.green) << 16 | uint32_t(c.red) << 8 | c.blue;
        for (int bit = 23; bit >= 0; bit--) {
            b.active_ticks.push_back((grb >> bit) & 1 ? 8 : 4);
        }
    }
    for (int i = 0; i < 8; i++) {
        b.active_ticks.push_back(0); // latch
    }
    return b;
}

TEST(LedStringDecoder, KeepsEveryFrameWithItsTime)
{
    sim::LedStringDecoder d;
    const std::vector<sim::LedColour> blue(4, {0, 0, 255});
    const std::vector<sim::LedColour> off(4, {0, 0, 0});
    const std::vector<sim::LedColour> mixed = {{255, 0, 0}, {0, 128, 0}, {1, 2, 3}, {0, 0, 0}};
    d.burst(neopixel_burst(4, 100000, blue));
    d.burst(neopixel_burst(2, 150000, mixed)); // another output
    d.burst(neopixel_burst(4, 600000, off));
    d.burst(neopixel_burst(4, 1100000, mixed));

    const auto h = d.neopixel_history(4, true);
    ASSERT_EQ(h.size(), 3U);
    EXPECT_EQ(h[0].start_us, 100000U);
    EXPECT_EQ(h[0].leds, blue);
    EXPECT_EQ(h[1].start_us, 600000U);
    EXPECT_EQ(h[2].leds, mixed);
    EXPECT_EQ(d.neopixel(4, true), mixed); // the last frame, as before
    EXPECT_EQ(d.neopixel_history(2, true).size(), 1U);
    EXPECT_TRUE(d.neopixel_history(9, true).empty());

    // Bounded: the oldest bursts go first.
    for (size_t i = 0; i < sim::LedStringDecoder::MAX_HISTORY + 10; i++) {
        d.burst(neopixel_burst(5, 2000000 + i * 1000, blue));
    }
    const auto h5 = d.neopixel_history(5, true);
    ASSERT_EQ(h5.size(), sim::LedStringDecoder::MAX_HISTORY);
    EXPECT_EQ(h5.front().start_us, 2000000U + 10U * 1000U);
}

} // namespace

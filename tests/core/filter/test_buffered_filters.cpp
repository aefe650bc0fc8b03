// Derivative and mode filters: the fill-up, duplicate timestamps, slopes
// against known functions and the alternating drop of the mode filter.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/filter/DerivativeFilter.hpp"
#include "core/filter/ModeFilter.hpp"

namespace {

TEST(DerivativeFilter, SlopeOfALineAfterSevenSamples)
{
    DerivativeFilter d;
    for (uint32_t t = 1; t <= 7; t++) {
        EXPECT_EQ(d.slope(), 0.0f) << "before sample " << t;
        d.update(2.0f * float(t), t);
    }
    EXPECT_FLOAT_EQ(d.slope(), 2.0f);
}

TEST(DerivativeFilter, IgnoresRepeatedTimestampsAndTheZeroFirstSample)
{
    DerivativeFilter d;
    d.update(100.0f, 0); // equals the empty buffer's newest timestamp
    for (uint32_t t = 1; t <= 6; t++) {
        d.update(3.0f * float(t), t);
        d.update(-50.0f, t); // repeated timestamp
    }
    EXPECT_EQ(d.slope(), 0.0f); // still six samples
    d.update(21.0f, 7);
    EXPECT_FLOAT_EQ(d.slope(), 3.0f);
}

TEST(DerivativeFilter, UnevenSpacingAndWrappingTimestamps)
{
    struct Case {
        const char *what;
        uint32_t timestamps[7];
    };
    const Case cases[] = {
        {"uneven spacing", {10, 13, 20, 22, 35, 36, 50}},
        {"counter wraps", {0xFFFFFFF0u, 0xFFFFFFF8u, 0u, 8u, 16u, 24u, 32u}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DerivativeFilter d;
        for (uint32_t ts : c.timestamps) {
            // A line of slope -0.5 over time measured from the first stamp.
            const float t = float(uint32_t(ts - c.timestamps[0]));
            d.update(-0.5f * t + 4.0f, ts);
        }
        EXPECT_NEAR(d.slope(), -0.5f, 1e-5f);
    }
}

TEST(DerivativeFilter, SlopeIsKeptWithoutNewDataAndNonFiniteGivesZero)
{
    DerivativeFilter d;
    for (uint32_t t = 1; t <= 7; t++) {
        d.update(float(t), t);
    }
    EXPECT_FLOAT_EQ(d.slope(), 1.0f);
    EXPECT_FLOAT_EQ(d.slope(), 1.0f);
    d.update(INFINITY, 8);
    EXPECT_EQ(d.slope(), 0.0f);
}

TEST(DerivativeFilter, ResetEmptiesTheBufferButKeepsTheLastTimestamp)
{
    DerivativeFilter d;
    for (uint32_t t = 1; t <= 7; t++) {
        d.update(float(t), t);
    }
    d.reset();
    // A sample at the newest kept timestamp is still a repeat.
    d.update(99.0f, 7);
    // Until seven new samples are held the slope is 0, not a slope from
    // zeroed places.
    for (uint32_t t = 10; t < 16; t++) {
        d.update(-2.0f * float(t), t);
        EXPECT_EQ(d.slope(), 0.0f) << t;
    }
    d.update(-32.0f, 16);
    EXPECT_FLOAT_EQ(d.slope(), -2.0f);
}

TEST(ModeFilter, SortedInsertionAndAlternatingDrop)
{
    struct Step {
        float sample;
        float output;
        float buffer[5];
    };
    const Step steps[] = {
        {5, 5, {5}},
        {1, 5, {1, 5}},
        {9, 5, {1, 5, 9}},
        {3, 5, {1, 3, 5, 9}},
        {7, 5, {1, 3, 5, 7, 9}},
        {100, 7, {3, 5, 7, 9, 100}}, // drop-low turn: the 1 goes
        {0, 5, {0, 3, 5, 7, 9}},     // drop-high turn: the 100 goes
    };
    ModeFilter<float, 5> f(2);
    uint8_t held = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "sample " << s.sample);
        EXPECT_EQ(f.apply(s.sample), s.output);
        EXPECT_EQ(f.get(), s.output);
        held = held < 5 ? uint8_t(held + 1) : held;
        ASSERT_EQ(f.sample_count(), held);
        for (uint8_t i = 0; i < held; i++) {
            EXPECT_EQ(f.samples()[i], s.buffer[i]) << "index " << int(i);
        }
    }
    f.reset();
    EXPECT_EQ(f.sample_count(), 0);
    EXPECT_EQ(f.apply(42.0f), 42.0f);
}

TEST(ModeFilter, ReturnElementPastTheEndIsTheMiddle)
{
    ModeFilter<int16_t, 5> f(7);
    const int16_t samples[] = {10, 20, 30, 40, 50};
    for (int16_t s : samples) {
        f.apply(s);
    }
    EXPECT_EQ(f.get(), 30);
}

} // namespace

// One channel: angle and range scaling, normalised reads, switch
// positions and their debounce.
#include "ChannelsFixture.hpp"

#include <gtest/gtest.h>

using namespace rc_test;

TEST(RC_Channel, angle_scaling)
{
    // Deflection is measured from the edge of the dead zone, not from trim. With no dead zone 1700
    // gives 4500 x 200 / 400 = 2250. With dz 50 the low edge is 1450, so 1301 is -149 of 350 and
    // gives -1915.7, cut towards zero to -1915. Reversal only flips the sign.
    struct Case {
        int min, trim, max, dz;
        bool rev;
        int16_t pulse;
        int16_t expected;
    };
    const Case cases[] = {
        //  min   trim  max  dz  rev  pulse  expected (scale 4500)
        {1100, 1500, 1900, 0, false, 1900, 4500},
        {1100, 1500, 1900, 0, false, 1100, -4500},
        {1100, 1500, 1900, 0, false, 1700, 2250},
        {1100, 1500, 1900, 0, false, 2100, 4500}, // constrained to max
        {1100, 1500, 1900, 0, true, 1700, -2250},
        {1100, 1500, 1900, 50, false, 1540, 0},     // inside the dead zone
        {1100, 1500, 1900, 50, false, 1725, 2250},  // 4500 x 175 / 350
        {1100, 1500, 1900, 50, false, 1301, -1915}, // 4500 x -149 / 350, truncated
        {1100, 1500, 1550, 50, false, 1550, 0},     // max equals trim + dz
    };
    for (const Case &c : cases) {
        // A new fixture per case keeps calibration and pulses from carrying over.
        Fixture f;
        RC_Channel &ch = f.channels.chans[0];
        ch.set_angle(4500);
        calibrate(ch, c.min, c.trim, c.max, c.dz, c.rev);
        ch.set_radio_in(c.pulse);
        EXPECT_EQ(ch.pwm_to_angle(), c.expected) << c.pulse;
    }
}

TEST(RC_Channel, range_scaling)
{
    // The dead zone applies only at the low end: with dz 100 the range runs from 1200 to 1900.
    // Reversal mirrors the pulse first, so 1300 becomes 1700 and gives 1000 x 600 / 800 = 750.
    struct Case {
        int dz;
        bool rev;
        int16_t pulse;
        int16_t expected;
    };
    const Case cases[] = {
        {0, false, 1100, 0},     {0, false, 1500, 500},
        {0, false, 1900, 1000},  {0, true, 1300, 750}, // reversed: 1900 - 200
        {100, false, 1200, 0},                         // at min + dz
        {100, false, 1550, 500},                       // 1000 x 350 / 700
        {0, false, 900, 0},                            // constrained to min
    };
    for (const Case &c : cases) {
        Fixture f;
        RC_Channel &ch = f.channels.chans[2];
        ch.set_range(1000);
        calibrate(ch, 1100, 1500, 1900, c.dz, c.rev);
        ch.set_radio_in(c.pulse);
        EXPECT_EQ(ch.pwm_to_range(), c.expected) << c.pulse;
    }
}

TEST(RC_Channel, normalised_and_percent_reads)
{
    // The dead zone of 20 affects only in_dz and includes its edge: 1520 is inside it, yet still
    // reads 20 / 400 = 0.05. Percent runs over the full span and is cut down, so 1520 gives 420 /
    // 800 = 52.5, reported as 52. Trim sits in the middle here, which is why both normalised reads
    // agree.
    struct Case {
        int16_t pulse;
        bool rev;
        float norm;
        float ignore_trim;
        uint8_t percent;
        bool in_dz;
    };
    const Case cases[] = {
        {1500, false, 0.0f, 0.0f, 50, true},   {1900, false, 1.0f, 1.0f, 100, false},
        {1100, false, -1.0f, -1.0f, 0, false}, {1300, false, -0.5f, -0.5f, 25, false},
        {1300, true, 0.5f, 0.5f, 75, false},   {2000, false, 1.0f, 1.0f, 100, false},
        {1520, false, 0.05f, 0.05f, 52, true},
    };
    for (const Case &c : cases) {
        Fixture f;
        RC_Channel &ch = f.channels.chans[1];
        calibrate(ch, 1100, 1500, 1900, 20, c.rev);
        ch.set_radio_in(c.pulse);
        EXPECT_NEAR(ch.norm_input(), c.norm, 1e-6f) << c.pulse;
        EXPECT_NEAR(ch.norm_input_ignore_trim(), c.ignore_trim, 1e-6f) << c.pulse;
        EXPECT_EQ(ch.percent_input(), c.percent) << c.pulse;
        EXPECT_EQ(ch.in_trim_dz(), c.in_dz) << c.pulse;
    }
}

TEST(RC_Channel, three_position_switch)
{
    // Pulses from 801 to 2199 can be read; 800 and 2200 are the first ones refused. Within that,
    // LOW ends at 1199 and MIDDLE runs from 1200 to 1800 inclusive.
    struct Case {
        int16_t pulse;
        bool reading;
        RC_Channel::AuxSwitchPos pos;
    };
    using P = RC_Channel::AuxSwitchPos;
    const Case cases[] = {
        {800, false, P::LOW},    {801, true, P::LOW},     {1199, true, P::LOW},
        {1200, true, P::MIDDLE}, {1800, true, P::MIDDLE}, {1801, true, P::HIGH},
        {2199, true, P::HIGH},   {2200, false, P::LOW},
    };
    for (const Case &c : cases) {
        Fixture f;
        RC_Channel &ch = f.channels.chans[6];
        ch.set_radio_in(c.pulse);
        P pos = P::LOW;
        EXPECT_EQ(ch.read_3pos_switch(pos), c.reading) << c.pulse;
        // The position has a meaning only when the read succeeded, so refused pulses are not
        // compared.
        if (c.reading) {
            EXPECT_EQ(pos, c.pos) << c.pulse;
        }
    }
}

TEST(RC_Channel, reversed_three_position_switch_swaps_only_with_option_bit_7)
{
    using P = RC_Channel::AuxSwitchPos;
    // 128 is bit 7. REVERSED is set in both passes, so the option bit alone decides whether 1900
    // reads as HIGH or LOW.
    for (uint32_t bits : {0u, 128u}) {
        Fixture f;
        f.channels.set_option_bits(bits);
        RC_Channel &ch = f.channels.chans[6];
        set_param(ch, "REVERSED", 1);
        ch.set_radio_in(1900);
        EXPECT_EQ(ch.get_aux_switch_pos(), bits ? P::LOW : P::HIGH);
    }
}

TEST(RC_Channel, six_position_bands_after_debounce)
{
    // The pulses sit on both sides of the band edges. The lower bands include their upper edge, as
    // 1230 is still 0 and 1231 is 1, but the last one starts at 1750 itself.
    struct Case {
        int16_t pulse;
        int8_t pos;
    };
    const Case cases[] = {{1230, 0}, {1231, 1}, {1360, 1}, {1361, 2}, {1490, 2},
                          {1620, 3}, {1621, 4}, {1749, 4}, {1750, 5}, {2000, 5}};
    for (const Case &c : cases) {
        // The debounce state lives in the channel, so each case needs a new one.
        Fixture f;
        RC_Channel &ch = f.channels.chans[7];
        ch.set_radio_in(c.pulse);
        // -1 is no valid position, so a result that was never written would fail the comparison.
        int8_t pos = -1;
        EXPECT_FALSE(ch.read_6pos_switch(pos)); // first sight starts the debounce
        // 199 ms is still too short and one more millisecond completes the 200 ms, so this pins
        // the limit exactly.
        f.advance_ms(199);
        EXPECT_FALSE(ch.read_6pos_switch(pos));
        f.advance_ms(1);
        ASSERT_TRUE(ch.read_6pos_switch(pos)) << c.pulse;
        EXPECT_EQ(pos, c.pos) << c.pulse;
        // A position is reported once, when it is accepted. Callers must store it, as holding the
        // switch gives false from then on.
        f.advance_ms(500);
        EXPECT_FALSE(ch.read_6pos_switch(pos)); // no change, no report
    }
}

// The outputs' passthrough reads the RC channels through this adapter:
// pulses both ways, the channel's kind and existence.
#include <gtest/gtest.h>

#include "vehicle/HK_RCPassthroughSource.hpp"
#include "vehicle/RC_Channels_Trakon.hpp"

namespace {

// Sets pulses and kinds on a freshly built RC channel set and reads them back through the adapter,
// then writes one pulse the other way. Storing pulses by hand still leaves the adapter without
// valid input.
TEST(RCPassthroughSource, AnswersFromTheRcChannels)
{
    RC_Channels_Trakon rc;
    HK_RCPassthroughSource src(rc);
    EXPECT_TRUE(src.channel_exists(0));
    EXPECT_TRUE(src.channel_exists(15));
    EXPECT_FALSE(src.channel_exists(16));

    struct Case {
        uint8_t ch;
        int16_t radio_in;
        uint16_t pulse_us;
    };
    // A negative reading is the edge case: -5 must come out as 0, since a plain cast to the
    // unsigned pulse would give 65531.
    const Case cases[] = {{0, 1234, 1234}, {15, 1900, 1900}, {3, 0, 0}, {4, -5, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.ch));
        rc.channel(c.ch)->set_radio_in(c.radio_in);
        EXPECT_EQ(src.input_pulse(c.ch), c.pulse_us);
    }
    src.set_input_pulse(2, 1750);
    EXPECT_EQ(rc.channel(2)->get_radio_in(), 1750);

    rc.channel(5)->set_angle(4500);
    rc.channel(6)->set_range(1000);
    EXPECT_TRUE(src.input_is_angle(5));
    EXPECT_FALSE(src.input_is_angle(6));
    EXPECT_FALSE(src.has_valid_input()) << "nothing received";
    EXPECT_TRUE(src.in_rc_failsafe());
}

} // namespace

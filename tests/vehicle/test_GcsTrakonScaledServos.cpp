// RC_CHANNELS_SCALED's two outputs in 1/10000 of full scale, worked out
// by hand: a steering servo and throttle, or the two throttles of a skid
// steered frame.
#include "vehicle/GCS_MAVLINK_Trakon.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(GcsTrakonScaledServos, OutputsInTenThousandthsOfFullScale)
{
    struct Case {
        const char *what;
        bool skid;
        float steering, throttle, left, right;
        int16_t chan1, chan3;
    };
    const Case cases[] = {
        {"half right, quarter throttle", false, 2250.0f, 25.0f, 0, 0, 5000, 2500},
        {"full left, full reverse", false, -4500.0f, -100.0f, 0, 0, -10000, -10000},
        {"skid: left forward, right back", true, 999.0f, 99.0f, 600.0f, -300.0f, 6000, -3000},
        {"beyond the field", false, 4500.0f * 4.0f, 0.0f, 0, 0, 32767, 0},
        {"NaN steering", false, NAN, 10.0f, 0, 0, -32767, 1000},
    };
    for (const Case &c : cases) {
        int16_t chan1 = 1, chan3 = 1;
        GCS_MAVLINK_Trakon::scaled_servo_fields(c.skid, c.steering, c.throttle, c.left, c.right,
                                                chan1, chan3);
        EXPECT_EQ(chan1, c.chan1) << c.what;
        EXPECT_EQ(chan3, c.chan3) << c.what;
    }
}

} // namespace

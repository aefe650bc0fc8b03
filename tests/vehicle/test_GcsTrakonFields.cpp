// Fields of the vehicle's own messages, worked out by hand:
// RC_CHANNELS_SCALED's two outputs in 1/10000 of full scale (a steering
// servo and throttle, or the two throttles of a skid steered frame) and
// PID_TUNING from a controller record (angular axes in degrees).
#include "vehicle/GCS_MAVLINK_Trakon.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Steering is scaled by 4500 and throttle by 100, so 2250 gives 2250 / 4500 * 10000 = 5000 and 25
// gives 2500. The skid outputs are scaled by 1000 instead: 600 gives 6000.
TEST(GcsTrakonScaledServos, OutputsInTenThousandthsOfFullScale)
{
    struct Case {
        const char *what;
        bool skid;
        float steering, throttle, left, right;
        int16_t chan1, chan3;
    };
    // The skid row's 999 and 99 must leave no trace in the result, since that frame reports only
    // left and right. Four times full steering would be 40000, which the 16-bit field holds at
    // 32767; a NaN ends at -32767 while the throttle beside it still converts.
    const Case cases[] = {
        {"half right, quarter throttle", false, 2250.0f, 25.0f, 0, 0, 5000, 2500},
        {"full left, full reverse", false, -4500.0f, -100.0f, 0, 0, -10000, -10000},
        {"skid: left forward, right back", true, 999.0f, 99.0f, 600.0f, -300.0f, 6000, -3000},
        {"beyond the field", false, 4500.0f * 4.0f, 0.0f, 0, 0, 32767, 0},
        {"NaN steering", false, NAN, 10.0f, 0, 0, -32767, 1000},
    };
    for (const Case &c : cases) {
        // Starting at 1 lets the row that expects 0 in chan3 tell a written zero from an output
        // left untouched.
        int16_t chan1 = 1, chan3 = 1;
        GCS_MAVLINK_Trakon::scaled_servo_fields(c.skid, c.steering, c.throttle, c.left, c.right,
                                                chan1, chan3);
        EXPECT_EQ(chan1, c.chan1) << c.what;
        EXPECT_EQ(chan3, c.chan3) << c.what;
    }
}

TEST(GcsTrakonPidTuning, RecordBecomesTheMessage)
{
    HK_PIDInfo info = {};
    info.target = 0.5f; // rad/s
    info.actual = 0.25f;
    info.FF = 0.1f;
    info.P = 0.2f;
    info.I = -0.3f;
    info.D = 0.05f;
    info.slew_rate = 7.0f;
    info.Dmod = 0.75f;
    // Only desired and achieved take the scale: 0.5 * 57.29578 = 28.6479, while a scale of 1
    // passes 0.5 through.
    const struct {
        uint8_t axis;
        float scale;
        float desired, achieved;
    } cases[] = {
        // 0.5 rad/s = 28.6479 deg/s; 0.25 rad/s = 14.3239 deg/s.
        {5, 57.29578f, 28.6479f, 14.3239f},
        {4, 1.0f, 0.5f, 0.25f},
    };
    for (const auto &c : cases) {
        mavlink_pid_tuning_t m;
        GCS_MAVLINK_Trakon::pid_tuning_fields(c.axis, info, c.scale, m);
        EXPECT_EQ(m.axis, c.axis);
        EXPECT_NEAR(m.desired, c.desired, 1e-3f) << int(c.axis);
        EXPECT_NEAR(m.achieved, c.achieved, 1e-3f) << int(c.axis);
        // The terms are the controller's own, whatever the axis' unit.
        EXPECT_FLOAT_EQ(m.FF, 0.1f);
        EXPECT_FLOAT_EQ(m.P, 0.2f);
        EXPECT_FLOAT_EQ(m.I, -0.3f);
        EXPECT_FLOAT_EQ(m.D, 0.05f);
        EXPECT_FLOAT_EQ(m.SRate, 7.0f);
        EXPECT_FLOAT_EQ(m.PDmod, 0.75f);
    }
}

TEST(GcsTrakonOpticalFlow, MeasurementBecomesTheMessage)
{
    struct Case {
        const char *what;
        float fx, fy, bx, by, hagl;
        int16_t flow_x, flow_y;
        float comp_x, comp_y;
    };
    // The compensated flow is flow minus body rate, not multiplied by the height: 2.75 - 0.5 =
    // 2.25 at 1.2 m. The integer fields drop the fraction, so -3.5 becomes -3 rather than -4, stop
    // at the int16 limits, and take 0 for a NaN, which the float field keeps.
    const Case cases[] = {
        {"rolling right over still ground", 0.25f, -0.5f, 0.25f, 0.0f, 0.5f, 0, 0, 0.0f, -0.5f},
        {"fast: whole rad/s cut toward zero", 2.75f, -3.5f, 0.5f, -1.0f, 1.2f, 2, -3, 2.25f, -2.5f},
        {"beyond int16", 1e6f, -1e6f, 0.0f, 0.0f, 0.0f, 32767, -32768, 1e6f, -1e6f},
        {"NaN flow", NAN, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0, NAN, 0.0f},
    };
    for (const Case &c : cases) {
        mavlink_optical_flow_t m;
        GCS_MAVLINK_Trakon::optical_flow_fields(123456789ULL, 180, Vector2<float>(c.fx, c.fy),
                                                Vector2<float>(c.bx, c.by), c.hagl, m);
        EXPECT_EQ(m.time_usec, 123456789ULL) << c.what;
        EXPECT_EQ(m.sensor_id, 0) << c.what;
        EXPECT_EQ(m.quality, 180) << c.what;
        EXPECT_EQ(m.flow_x, c.flow_x) << c.what;
        EXPECT_EQ(m.flow_y, c.flow_y) << c.what;
        // NaN compares unequal even to itself, so an equality check could not pass here.
        if (std::isnan(c.comp_x)) {
            EXPECT_TRUE(std::isnan(m.flow_comp_m_x)) << c.what;
        } else {
            EXPECT_FLOAT_EQ(m.flow_comp_m_x, c.comp_x) << c.what;
        }
        EXPECT_FLOAT_EQ(m.flow_comp_m_y, c.comp_y) << c.what;
        EXPECT_FLOAT_EQ(m.ground_distance, c.hagl) << c.what;
        // The raw rate is compared only for a real number, for the same reason.
        if (!std::isnan(c.fx)) {
            EXPECT_FLOAT_EQ(m.flow_rate_x, c.fx) << c.what;
        }
        EXPECT_FLOAT_EQ(m.flow_rate_y, c.fy) << c.what;
    }
}

} // namespace

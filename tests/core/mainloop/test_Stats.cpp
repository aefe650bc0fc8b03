#include "core/mainloop/HK_CustomRotations.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_Stats.hpp"
#include "core/math/Vector3.hpp"
#include "tests/core/math/ErrorWatch.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

namespace
{

constexpr uint64_t MS = 1000;

class StatsTest : public ::testing::Test
{
protected:
    void SetUp() override { hal_test::reset(); }
    static void at_ms(uint64_t ms) { hal_test::set_time_us(ms * MS); }
};

TEST_F(StatsTest, EachBootCountsOneAndIsSaved)
{
    int16_t stored = 5;
    for (int boot = 0; boot < 3; boot++) {
        HK_Stats stats;
        stats._bootcount.load(stored);
        stats._flttime.load(100);
        stats.init();
        EXPECT_EQ(stats._bootcount.stored(), stored + 1);
        EXPECT_EQ(stats._bootcount.save_count(), 1U);
        EXPECT_EQ(stats.flight_time_s(), 100U);
        stored = stats._bootcount.stored();
    }
    EXPECT_EQ(stored, 8);
}

TEST_F(StatsTest, FlightTimeCountsWholeSecondsWhileFlying)
{
    HK_Stats stats;
    stats.init();
    at_ms(1000);
    stats.set_flying(true);
    at_ms(2000);
    stats.set_flying(true); // already counting: the start stays at 1000 ms
    at_ms(4500);
    stats.set_flying(false);
    EXPECT_EQ(stats.flight_time_s(), 3U) << "the last 0.5 s is dropped";
    at_ms(9000);
    stats.set_flying(false);
    EXPECT_EQ(stats.flight_time_s(), 3U);
}

TEST_F(StatsTest, CountersAreWrittenEveryThirtySeconds)
{
    HK_Stats stats;
    stats._runtime.load(7);
    stats.init();
    at_ms(100);
    stats.set_flying(true);
    struct Step {
        uint64_t at_ms;
        int32_t runtime_stored, flttime_stored;
    };
    const Step steps[] = {
        {1000, 7, 0},
        {30000, 7, 0},          // not yet more than 30 s since boot
        {30001, 37, 29},        // the whole run since boot, the flight since 0.1 s
        {45000, 37, 29},
        {60002, 67, 59},
    };
    for (const Step &s : steps) {
        at_ms(s.at_ms);
        stats.update();
        EXPECT_EQ(stats._runtime.stored(), s.runtime_stored) << s.at_ms;
        EXPECT_EQ(stats._flttime.stored(), s.flttime_stored) << s.at_ms;
    }
}

TEST_F(StatsTest, ResetRequests)
{
    struct Case {
        int32_t new_reset;
        bool clock_set;
        int16_t bootcount;
        int32_t reset_after;
    };
    const Case cases[] = {
        {0, true, 1, 189388800}, // 2022-01-01 in seconds since 2016
        {5, true, 0, 189388800},
        {0, false, 1, 0},        // no UTC: stays 0 and clears again next time
    };
    for (const Case &c : cases) {
        HK_RTC clock; // the first clock of this program is the singleton
        ASSERT_EQ(HK::rtc(), &clock) << "this test needs the clock singleton";
        if (c.clock_set) {
            clock.set_utc_usec(HK_RTC::UTC_MIN_USEC, HK_RTC::SOURCE_GPS);
        }
        HK_Stats stats;
        stats._bootcount.load(9);
        stats._flttime.load(1000);
        stats._runtime.load(2000);
        stats.init();
        stats._reset.set_and_save(c.new_reset); // as a ground station writes it
        stats.update();
        EXPECT_EQ(stats._bootcount.stored(), c.bootcount);
        EXPECT_EQ(stats._flttime.stored(), 0);
        EXPECT_EQ(stats._runtime.stored(), 0);
        EXPECT_EQ(stats._reset.stored(), c.reset_after);
        EXPECT_EQ(stats.flight_time_s(), 0U);
        if (!c.clock_set) {
            stats._bootcount.set(4);
            stats.update();
            EXPECT_EQ(stats._bootcount.get(), 1) << "cleared again while UTC is unknown";
        }
    }
}

class CustomRotationTest : public ::testing::Test
{
protected:
    void SetUp() override { hal_test::reset(); }
    HK_CustomRotations rotations;
};

TEST_F(CustomRotationTest, OnlyRotations101And102Exist)
{
    const int bad[] = {100, 103, 0, 255};
    for (int r : bad) {
        ErrorWatch watch;
        EXPECT_EQ(rotations.get_rotation(Rotation(r)), nullptr) << r;
        EXPECT_TRUE(watch.raised_once(HK_InternalError::error_t::bad_rotation)) << r;
    }
    EXPECT_EQ(rotations.enable.get(), 0);
    EXPECT_NE(rotations.get_rotation(ROTATION_CUSTOM_1), nullptr);
    EXPECT_EQ(rotations.enable.stored(), 1) << "first use enables the group for good";
}

TEST_F(CustomRotationTest, YawNinetyMatchesTheFixedRotation)
{
    rotations.params[0].yaw.load(90.0f);
    rotations.enable.load(1);
    rotations.init();
    Vector3<float> v(1, 0, 0);
    v.rotate(ROTATION_CUSTOM_1); // through the installed handler
    Vector3<float> fixed(1, 0, 0);
    fixed.rotate(ROTATION_YAW_90);
    EXPECT_NEAR(v.x, fixed.x, 1e-6f);
    EXPECT_NEAR(v.y, 1.0f, 1e-6f);
    EXPECT_NEAR(v.z, fixed.z, 1e-6f);

    QuaternionT<float> q;
    rotations.from_rotation(ROTATION_CUSTOM_1, q);
    const Vector3<float> qv = q * Vector3<float>(1, 0, 0);
    EXPECT_NEAR(qv.y, 1.0f, 1e-6f);
    // the second rotation has no angles: the identity
    Vector3<float> w(0.5f, -2, 3);
    rotations.rotate(ROTATION_CUSTOM_2, w);
    EXPECT_NEAR(w.x, 0.5f, 1e-6f);
    EXPECT_NEAR(w.y, -2.0f, 1e-6f);
    EXPECT_NEAR(w.z, 3.0f, 1e-6f);
}

TEST_F(CustomRotationTest, ConvertKeepsWhatTheUserConfigured)
{
    rotations.params[1].yaw.load(10.0f); // saved by the user before
    rotations.convert(ROTATION_CUSTOM_2, 0, 0, 90);
    EXPECT_EQ(rotations.params[1].yaw.get(), 10.0f);
    EXPECT_EQ(rotations.params[1].roll.save_count(), 0U);

    rotations.convert(ROTATION_CUSTOM_1, 0, 0, 90);
    EXPECT_EQ(rotations.params[0].yaw.stored(), 90.0f);
    Vector3<float> v(1, 0, 0);
    rotations.rotate(ROTATION_CUSTOM_1, v);
    EXPECT_NEAR(v.y, 1.0f, 1e-6f) << "the object is recomputed";
}

} // namespace

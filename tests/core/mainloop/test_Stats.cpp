/*
 * Checks two objects that keep their state in parameters: the boot, run and flight time counters,
 * and the two custom rotations. Time comes from the fake clock, so every counter value can be
 * worked out by hand. A test usually loads stored values first, then calls init, then moves the
 * clock and calls update, and compares the store with the object in memory. The reset tests also
 * need a real-time clock object, because the moment of a reset is recorded in UTC.
 */
#include "core/mainloop/HK_CustomRotations.hpp"
#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/HK_Stats.hpp"
#include "core/math/Vector3.hpp"
#include "tests/core/math/ErrorWatch.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MS = 1000;

class StatsTest : public ::testing::Test {
protected:
    void SetUp() override { hal_test::reset(); }
    static void at_ms(uint64_t ms) { hal_test::set_time_us(ms * MS); }
};

// A statistics object registered as group "STAT" over an empty store. The
// store is declared last so it drains the save queue while the object lives.
struct StatsOnStore {
    HK_Stats stats;
    mainloop_test::ParamStore store;
    StatsOnStore()
    {
        store.add_group("STAT", &stats, HK_Stats::var_info, 1);
        store.start();
    }
};

TEST_F(StatsTest, EachBootCountsOneAndIsSaved)
{
    // Carried from one pass to the next, this plays the part of the permanent storage: each pass
    // builds a new object, and the count goes 5, 6, 7, 8.
    int16_t stored = 5;
    for (int boot = 0; boot < 3; boot++) {
        StatsOnStore s;
        HK_Stats &stats = s.stats;
        s.store.load(stats._bootcount, stored);
        s.store.load(stats._flttime, 100);
        stats.init();
        EXPECT_EQ(s.store.stored(stats._bootcount), stored + 1);
        EXPECT_TRUE(s.store.saved(stats._bootcount));
        EXPECT_EQ(stats.flight_time_s(), 100U);
        stored = s.store.stored(stats._bootcount);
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
    // Flying lasted from 1000 to 4500 ms, which is 3.5 s.
    EXPECT_EQ(stats.flight_time_s(), 3U) << "the last 0.5 s is dropped";
    at_ms(9000);
    stats.set_flying(false);
    // A second landing report adds nothing, because no flight is being counted by then.
    EXPECT_EQ(stats.flight_time_s(), 3U);
}

TEST_F(StatsTest, CountersAreWrittenEveryThirtySeconds)
{
    StatsOnStore on_store;
    HK_Stats &stats = on_store.stats;
    on_store.store.load(stats._runtime, 7);
    stats.init();
    at_ms(100);
    stats.set_flying(true);
    struct Step {
        uint64_t at_ms;
        int32_t runtime_stored, flttime_stored;
    };
    // Run time starts from the stored 7, so 30001 ms give 7 + 30 = 37, and the flight since 100 ms
    // gives 29 whole seconds. At 45000 only 15 s have passed since that write, so nothing changes.
    // 60002 is again more than 30 s later and gives 7 + 60 = 67 and 59.
    const Step steps[] = {
        {1000, 7, 0},    {30000, 7, 0}, // not yet more than 30 s since boot
        {30001, 37, 29},                // the whole run since boot, the flight since 0.1 s
        {45000, 37, 29}, {60002, 67, 59},
    };
    for (const Step &s : steps) {
        at_ms(s.at_ms);
        stats.update();
        EXPECT_EQ(on_store.store.stored(stats._runtime), s.runtime_stored) << s.at_ms;
        EXPECT_EQ(on_store.store.stored(stats._flttime), s.flttime_stored) << s.at_ms;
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
    // A request of 0 leaves the boot count at 1, so the current boot still counts, while the
    // request of 5 leaves it at 0. The times go to 0 in each case. With UTC known, the request is
    // replaced by the time of the reset.
    const Case cases[] = {
        {0, true, 1, 189388800}, // 2022-01-01 in seconds since 2016
        {5, true, 0, 189388800},
        {0, false, 1, 0}, // no UTC: stays 0 and clears again next time
    };
    for (const Case &c : cases) {
        HK_RTC clock; // the first clock of this program is the singleton
        ASSERT_EQ(HK::rtc(), &clock) << "this test needs the clock singleton";
        if (c.clock_set) {
            clock.set_utc_usec(HK_RTC::UTC_MIN_USEC, HK_RTC::SOURCE_GPS);
        }
        StatsOnStore s;
        HK_Stats &stats = s.stats;
        s.store.load(stats._bootcount, 9);
        s.store.load(stats._flttime, 1000);
        s.store.load(stats._runtime, 2000);
        // This raises the loaded 9 to 10, so a count of 0 or 1 below can come only from the reset.
        stats.init();
        stats._reset.set_and_save(c.new_reset); // as a ground station writes it
        stats.update();
        EXPECT_EQ(s.store.stored(stats._bootcount), c.bootcount);
        EXPECT_EQ(s.store.stored(stats._flttime), 0);
        EXPECT_EQ(s.store.stored(stats._runtime), 0);
        EXPECT_EQ(s.store.stored(stats._reset), c.reset_after);
        EXPECT_EQ(stats.flight_time_s(), 0U);
        if (!c.clock_set) {
            // The request is still 0 without UTC, so the next update clears once more and a count
            // of 4 falls back to 1.
            stats._bootcount.set(4);
            stats.update();
            EXPECT_EQ(stats._bootcount.get(), 1) << "cleared again while UTC is unknown";
        }
    }
}

class CustomRotationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        store.add_group("CUST_ROT", &rotations, HK_CustomRotations::var_info, 2);
        store.start();
    }
    HK_CustomRotations rotations;
    mainloop_test::ParamStore store; // after the rotations: drains while they live
};

TEST_F(CustomRotationTest, OnlyRotations101And102Exist)
{
    // 100 and 103 are the direct neighbours of the valid range; 0 and 255 lie far outside it.
    const int bad[] = {100, 103, 0, 255};
    for (int r : bad) {
        ErrorWatch watch;
        EXPECT_EQ(rotations.get_rotation(Rotation(r)), nullptr) << r;
        EXPECT_TRUE(watch.raised_once(HK_InternalError::error_t::bad_rotation)) << r;
    }
    // Failed lookups must not enable the group; only the valid one that follows does.
    EXPECT_EQ(rotations.enable.get(), 0);
    EXPECT_NE(rotations.get_rotation(ROTATION_CUSTOM_1), nullptr);
    EXPECT_EQ(store.stored(rotations.enable), 1) << "first use enables the group for good";
}

TEST_F(CustomRotationTest, YawNinetyMatchesTheFixedRotation)
{
    // Both values have to be in place before init, which works out the rotations from them.
    store.load(rotations.params[0].yaw, 90.0f);
    store.load(rotations.enable, 1);
    rotations.init();
    Vector3<float> v(1, 0, 0);
    v.rotate(ROTATION_CUSTOM_1); // through the installed handler
    Vector3<float> fixed(1, 0, 0);
    fixed.rotate(ROTATION_YAW_90);
    EXPECT_NEAR(v.x, fixed.x, 1e-6f);
    EXPECT_NEAR(v.y, 1.0f, 1e-6f);
    EXPECT_NEAR(v.z, fixed.z, 1e-6f);

    QuaternionT<float> q;
    // The quaternion form has to agree with the vector form: both turn the x axis onto the y axis.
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
    store.load(rotations.params[1].yaw, 10.0f); // saved by the user before
    // One saved angle is enough to mark the rotation as configured, so none of the three new
    // angles is taken over, and roll stays unsaved.
    rotations.convert(ROTATION_CUSTOM_2, 0, 0, 90);
    EXPECT_EQ(rotations.params[1].yaw.get(), 10.0f);
    EXPECT_FALSE(store.saved(rotations.params[1].roll));

    rotations.convert(ROTATION_CUSTOM_1, 0, 0, 90);
    EXPECT_EQ(store.stored(rotations.params[0].yaw), 90.0f);
    Vector3<float> v(1, 0, 0);
    // There is no init in this test, so the 90 degree turn can come only from convert itself.
    rotations.rotate(ROTATION_CUSTOM_1, v);
    EXPECT_NEAR(v.y, 1.0f, 1e-6f) << "the object is recomputed";
}

} // namespace

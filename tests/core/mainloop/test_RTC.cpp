/*
 * Tests the UTC clock and the filter that maps a remote system's timestamps to local time. The
 * clock tests offer times from several sources and check whether the clock takes them, what time
 * it then reports and whether the signing hook hears of it; the board time underneath is set by
 * hand. The filter tests feed pairs of remote and local times through one object, so a row's
 * expected result can depend on the rows before it.
 */
#include "core/mainloop/HK_RTC.hpp"
#include "core/mainloop/JitterCorrection.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// 2022-01-01 00:00 UTC. Being a midnight, it gives any time of day by adding hours, minutes and
// seconds; it is also the earliest time the clock accepts.
constexpr uint64_t JAN_2022_US = 1640995200000000ULL;
constexpr uint64_t SECOND_US = 1000000ULL;

// The hook receives nothing but the time, so the recorder writes to this shared list, which has to
// be cleared before a test counts its entries.
std::vector<uint64_t> signing_times;
void record_signing(uint64_t utc_usec)
{
    signing_times.push_back(utc_usec);
}

class RTCTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(5 * SECOND_US);
        signing_times.clear();
        rtc.set_signing_hook(record_signing);
    }
    uint64_t utc() const
    {
        uint64_t t = 0;
        EXPECT_TRUE(rtc.get_utc_usec(t));
        return t;
    }
    HK_RTC rtc;
};

TEST_F(RTCTest, StartsUnset)
{
    uint64_t t = 1234;
    EXPECT_FALSE(rtc.get_utc_usec(t));
    EXPECT_EQ(t, 1234U);
    EXPECT_EQ(rtc.source(), HK_RTC::SOURCE_NONE);
    uint8_t h, m, s;
    uint16_t ms;
    EXPECT_FALSE(rtc.get_system_clock_utc(h, m, s, ms));
    // An unset clock answers 0, the same as a request with no fields, so the result alone does not
    // tell the two apart.
    EXPECT_EQ(rtc.get_time_utc(10, 0, 0, 0), 0U);
}

TEST_F(RTCTest, AcceptanceOfSingleOffers)
{
    struct Case {
        int8_t types;
        uint64_t time_us;
        HK_RTC::source_type source;
        bool accepted;
    };
    // types is a bit mask of allowed sources: 1 lets in GPS, 2 MAVLink time and 4 the hardware
    // clock. The accepted range includes its lower end and excludes UTC_MAX_USEC.
    const Case cases[] = {
        {1, JAN_2022_US - 1, HK_RTC::SOURCE_GPS, false},             // one µs before the floor
        {1, JAN_2022_US, HK_RTC::SOURCE_GPS, true},                  // the floor itself
        {1, JAN_2022_US, HK_RTC::SOURCE_MAVLINK_SYSTEM_TIME, false}, // bit 1 not allowed
        {3, JAN_2022_US, HK_RTC::SOURCE_MAVLINK_SYSTEM_TIME, true},
        {1, JAN_2022_US, HK_RTC::SOURCE_HW, false}, // default leaves out the hardware clock
        {4, JAN_2022_US, HK_RTC::SOURCE_HW, true},
        {1, JAN_2022_US, HK_RTC::SOURCE_NONE, false}, // "none" never sets the clock
        {1, HK_RTC::UTC_MAX_USEC - 1, HK_RTC::SOURCE_GPS, true},
        {1, HK_RTC::UTC_MAX_USEC, HK_RTC::SOURCE_GPS, false}, // year 2100: a wild time
        {1, UINT64_MAX, HK_RTC::SOURCE_GPS, false},
    };
    for (const Case &c : cases) {
        // A new clock for each row, as a GPS time taken in one row would block the offers in the
        // next.
        HK_RTC clock;
        clock.set_signing_hook(record_signing);
        signing_times.clear();
        clock._types.set(c.types);
        clock.set_utc_usec(c.time_us, c.source);
        uint64_t t = 0;
        EXPECT_EQ(clock.get_utc_usec(t), c.accepted) << c.time_us << " src " << int(c.source);
        if (c.accepted) {
            EXPECT_EQ(t, c.time_us);
            EXPECT_EQ(clock.source(), c.source);
            ASSERT_EQ(signing_times.size(), 1U);
            EXPECT_EQ(signing_times[0], c.time_us);
        } else {
            EXPECT_TRUE(signing_times.empty());
        }
    }
}

TEST_F(RTCTest, GPSSetsOnceAndBlocksWorseSources)
{
    // All three sources are allowed and each later offer is ahead of the clock, so the refusals
    // come from GPS having set it already, not from the mask or a backward step.
    rtc._types.set(7);
    rtc.set_utc_usec(JAN_2022_US + 100 * SECOND_US, HK_RTC::SOURCE_GPS);
    rtc.set_utc_usec(JAN_2022_US + 200 * SECOND_US, HK_RTC::SOURCE_GPS);
    rtc.set_utc_usec(JAN_2022_US + 300 * SECOND_US, HK_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
    rtc.set_utc_usec(JAN_2022_US + 400 * SECOND_US, HK_RTC::SOURCE_HW);
    EXPECT_EQ(utc(), JAN_2022_US + 100 * SECOND_US);
    EXPECT_EQ(signing_times.size(), 1U);

    // the clock runs on with the board's time base
    hal_test::set_time_us(8 * SECOND_US);
    EXPECT_EQ(utc(), JAN_2022_US + 103 * SECOND_US);
}

TEST_F(RTCTest, BetterSourceMayNotMoveTimeBackwards)
{
    struct Case {
        int64_t gps_minus_clock_s;
        bool accepted;
    };
    const Case cases[] = {{-1, false}, {1, true}, {0, true}};
    for (const Case &c : cases) {
        HK_RTC clock;
        clock._types.set(3);
        clock.set_utc_usec(JAN_2022_US + 50 * SECOND_US, HK_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
        // For -1 the product converts to unsigned and wraps, yet the sum still comes out right, at
        // 49 s past the base.
        const uint64_t gps = JAN_2022_US + 50 * SECOND_US + c.gps_minus_clock_s * 1000000LL;
        clock.set_utc_usec(gps, HK_RTC::SOURCE_GPS);
        // At a difference of 0 the time does not change, but the source still moves up to GPS.
        EXPECT_EQ(clock.source(),
                  c.accepted ? HK_RTC::SOURCE_GPS : HK_RTC::SOURCE_MAVLINK_SYSTEM_TIME);
        uint64_t t = 0;
        ASSERT_TRUE(clock.get_utc_usec(t));
        EXPECT_EQ(t, c.accepted ? gps : JAN_2022_US + 50 * SECOND_US);
    }
}

TEST(RTCFields, TimeOfDayFields)
{
    struct Case {
        uint64_t ms;
        uint8_t hour, min, sec;
        uint16_t msec;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {90061001, 1, 1, 1, 1},      // one day, 1 h, 1 min, 1.001 s
        {86399999, 23, 59, 59, 999}, // last ms of a day
        {86400000, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Start values outside the valid ranges, so a field left unwritten fails the comparison.
        uint8_t h = 99, m = 99, s = 99;
        uint16_t ms = 9999;
        HK_RTC::clock_ms_to_hms_fields(c.ms, h, m, s, ms);
        EXPECT_EQ(h, c.hour) << c.ms;
        EXPECT_EQ(m, c.min) << c.ms;
        EXPECT_EQ(s, c.sec) << c.ms;
        EXPECT_EQ(ms, c.msec) << c.ms;
    }
}

TEST_F(RTCTest, DelayToNextTimeOfDay)
{
    // 2022-01-01 10:15:30.250 UTC
    const uint64_t at_us = JAN_2022_US + ((10 * 3600 + 15 * 60 + 30) * 1000ULL + 250) * 1000ULL;
    rtc.set_utc_usec(at_us, HK_RTC::SOURCE_GPS);
    struct Case {
        int32_t hour, min, sec, ms;
        uint32_t expected_ms;
    };
    // -1 leaves a field open, and the answer is the wait in ms until the next match. From
    // 10:15:30.250, 10:15:00.000 lies 30250 ms back, so the wait is 86400000 - 30250 = 86369750.
    const Case cases[] = {
        {-1, -1, 0, 0, 29750},    // next full minute
        {10, 30, 0, 0, 869750},   // later today
        {10, 15, 0, 0, 86369750}, // passed today: tomorrow
        {-1, -1, -1, -1, 0},      // nothing asked
        {-1, -1, -1, 500, 250},   // next .500
        {-1, -1, -1, 0, 750},     // next whole second
        {-1, 0, 0, 0, 2669750},   // next full hour
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rtc.get_time_utc(c.hour, c.min, c.sec, c.ms), c.expected_ms)
            << c.hour << ":" << c.min << ":" << c.sec << "." << c.ms;
    }
    uint8_t h, m, s;
    uint16_t ms;
    ASSERT_TRUE(rtc.get_system_clock_utc(h, m, s, ms));
    EXPECT_EQ(h, 10);
    EXPECT_EQ(m, 15);
    EXPECT_EQ(s, 30);
    EXPECT_EQ(ms, 250);
}

TEST(JitterCorrection, FastestSampleSetsOffsetAndLagIsBounded)
{
    JitterCorrection jc(500, 100);
    struct Case {
        uint64_t offboard_us, local_us;
        uint64_t expected_us;
        int64_t expected_offset_us;
    };
    // The offset is local minus remote time. Row 3 differs by 1100 but keeps 900, giving 10020900.
    // In row 4 the estimate 10030900 is more than 500 ms behind 10630900, so it is held at
    // 10630900 - 500000 = 10130900 and the offset becomes 100900.
    const Case cases[] = {
        {10000000, 10001000, 10001000, 1000}, // first sample: its own offset
        {10010000, 10010900, 10010900, 900},  // faster: offset follows at once
        {10020000, 10021100, 10020900, 900},  // slower: keeps the smaller offset
        // a remote timestamp whose estimate is 600 ms behind local time
        {10030000, 10630900, 10130900, 100900},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(jc.correct_offboard_timestamp_usec(c.offboard_us, c.local_us), c.expected_us);
        EXPECT_EQ(jc.link_offset_usec(), c.expected_offset_us);
    }
}

// A link may send any 64-bit time: the result stays within the lag of
// local time (it overflowed once a remote time passed 2^63 µs).
TEST(JitterCorrection, AnyRemoteTimeGivesALocalTimeWithinTheLag)
{
    const uint64_t local_us = 30000000;
    const uint64_t remote_us[] = {
        0x8000000000000000ULL, 0xAC00000000000000ULL, UINT64_MAX, 0x7FFFFFFFFFFFFFFFULL, 12,
        0x9000000000000000ULL};
    // One filter takes all six times, so an offset learned from one extreme meets the next, and
    // its window of 4 calls ends inside the list.
    JitterCorrection jc(500, 4);
    for (size_t i = 0; i < sizeof(remote_us) / sizeof(remote_us[0]); i++) {
        const uint64_t local = local_us + i * 100000;
        const uint64_t got = jc.correct_offboard_timestamp_usec(remote_us[i], local);
        EXPECT_LE(got, local) << i;
        EXPECT_GE(got, local - 500000) << i;
    }
}

TEST(JitterCorrection, WindowRelearnsFromItsMinimum)
{
    JitterCorrection jc(500, 3);
    // The first window of three calls has the minimum 1000. The second sees 1300, 1400 and 1350,
    // so the offset rises to 1300 at call 6; until that window is full, slower samples leave it at
    // 1000.
    const int64_t diffs[] = {1000, 1200, 1300, 1300, 1400, 1350};
    const int64_t offsets[] = {1000, 1000, 1000, 1000, 1000, 1300};
    uint64_t remote = 50000000;
    for (size_t i = 0; i < 6; i++) {
        remote += 20000;
        jc.correct_offboard_timestamp_usec(remote, remote + static_cast<uint64_t>(diffs[i]));
        EXPECT_EQ(jc.link_offset_usec(), offsets[i]) << "call " << i + 1;
    }
}

TEST(JitterCorrection, MillisecondForm)
{
    JitterCorrection jc(500, 100);
    EXPECT_EQ(jc.correct_offboard_timestamp_msec(1000, 1005), 1005U);
    EXPECT_EQ(jc.correct_offboard_timestamp_msec(2000, 2004), 2004U); // offset 4 ms now
    EXPECT_EQ(jc.correct_offboard_timestamp_msec(3000, 3010), 3004U);
    // remote far behind: held to 500 ms of lag
    EXPECT_EQ(jc.correct_offboard_timestamp_msec(4000, 5000), 4500U);
}

} // namespace

// The link's message intervals over a fake port: buckets shared by equal
// intervals, the closest bucket once all ten are taken, the parameter
// slot's limits, and the default streams' rate measured on the wire.

#include "tests/gcs/GcsFixture.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using IntervalTest = gcs_test::LinkFixture;

TEST_F(IntervalTest, EqualIntervalsShareABucketAndTheEleventhJoinsTheClosest)
{
    GCS_MAVLINK &l = link();
    // Ten distinct intervals fill the ten buckets (ids of messages without
    // senders here, so nothing is sent).
    const uint16_t intervals[] = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    const uint8_t ids[] = {13, 15, 16, 17, 18, 19, 20, 21, 22, 23};
    for (size_t i = 0; i < 10; i++) {
        ASSERT_TRUE(l.set_hk_message_interval(ids[i], intervals[i]));
    }
    struct Case {
        uint8_t id;
        uint16_t asked_ms;
        uint16_t got_ms; // the bucket it lands in
    };
    const Case cases[] = {
        {30, 300, 300}, // equal: shares the 300 ms bucket
        {31, 340, 300}, // no free bucket: the closest, 300
        {34, 960, 1000}, {36, 40, 100}, {37, 5000, 1000},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(l.set_hk_message_interval(c.id, c.asked_ms));
        uint16_t got = 0;
        ASSERT_TRUE(l.get_hk_message_interval(c.id, got));
        EXPECT_EQ(got, c.got_ms) << int(c.id) << " asked " << c.asked_ms;
    }
    // Taken off, an id is unscheduled; a bucket left empty becomes free and
    // a new interval takes it exactly.
    ASSERT_TRUE(l.set_hk_message_interval(ids[4], 0));
    uint16_t got = 0;
    EXPECT_FALSE(l.get_hk_message_interval(ids[4], got));
    ASSERT_TRUE(l.set_hk_message_interval(38, 450));
    ASSERT_TRUE(l.get_hk_message_interval(38, got));
    EXPECT_EQ(got, 450);
}

TEST_F(IntervalTest, StreamRatesBecomeIntervals)
{
    GCS_MAVLINK &l = link();
    struct Case {
        int16_t rate_hz;
        uint16_t interval_ms;
    };
    const Case cases[] = {{0, 0}, {1, 1000}, {3, 333}, {4, 250}, {50, 20}, {-1, 60000}};
    for (const Case &c : cases) {
        front->chan_parameters[0].streamRates[GCS_MAVLINK_Parameters::STREAM_EXTRA1].set(c.rate_hz);
        EXPECT_EQ(l.get_interval_for_stream(GCS_MAVLINK_Parameters::STREAM_EXTRA1), c.interval_ms)
            << c.rate_hz;
    }
}

TEST_F(IntervalTest, ParameterSlotIsKeptBetween100And1000Ms)
{
    GCS_MAVLINK &l = link();
    struct Case {
        uint16_t asked_ms;
        uint16_t got_ms;
    };
    const Case cases[] = {{0, 100}, {50, 50}, {500, 500}, {1000, 1000}, {5000, 1000}};
    for (const Case &c : cases) {
        ASSERT_TRUE(l.set_hk_message_interval(MSG_NEXT_PARAM, c.asked_ms));
        uint16_t got = 0;
        ASSERT_TRUE(l.get_hk_message_interval(MSG_NEXT_PARAM, got));
        EXPECT_EQ(got, c.got_ms) << c.asked_ms;
    }
}

TEST_F(IntervalTest, DefaultStreamsAndHeartbeatAtOneHertz)
{
    // 2 s in, past the telemetry delay; then 10 s of 400 Hz send cycles.
    hal_test::set_time_us(2000000);
    front->update_send();
    port.bytes.clear();
    for (int i = 0; i < 4000; i++) {
        hal_test::set_time_us(hal_test::now_us() + 2500);
        front->update_send();
    }
    std::map<uint32_t, int> counts;
    for (const mavlink_message_t &m : sent_frames()) {
        counts[m.msgid]++;
    }
    for (uint32_t id : {MAVLINK_MSG_ID_HEARTBEAT, MAVLINK_MSG_ID_SYS_STATUS,
                        MAVLINK_MSG_ID_SYSTEM_TIME, MAVLINK_MSG_ID_MEMINFO}) {
        EXPECT_GE(counts[id], 9) << id;
        EXPECT_LE(counts[id], 11) << id;
    }
    // Members without a sender here send nothing.
    EXPECT_EQ(counts[MAVLINK_MSG_ID_ATTITUDE], 0);
}

} // namespace

// The filter's ring buffers: which observation a recall hands back and
// which it consumes, the overwrite of a full buffer, the IMU history's
// slots and filled flag, and use without storage.
#include "estimation/ekf3/EKF_ImuBuffer.hpp"
#include "estimation/ekf3/EKF_RingBuffer.hpp"
#include "tests/estimation/ekf3/EkfFixture.hpp"
#include "tests/estimation/ekf3/InternalErrorCatcher.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Obs {
    uint32_t time_ms;
    float value;
};

struct Rec {
    float value;
    uint32_t tag;
};

// Recall against a capacity-3 buffer filled with the given times: what
// comes back, and what stays behind (oldest first).
struct RecallCase {
    const char *what;
    std::vector<uint32_t> pushed_ms;
    uint32_t recall_ms;
    bool found;
    uint32_t found_ms;
    std::vector<uint32_t> left_ms;
};

TEST(EkfRingBuffer, RecallReturnsTheNewestDueRecordAndConsumesAllDueOnes)
{
    ekf3_test::HalReset board; // a heap for the records
    const RecallCase cases[] = {
        {"full buffer overwrites 10; 30 due, 40 waits", {10, 20, 30, 40}, 35, true, 30, {40}},
        {"only record 150 ms old: consumed, not returned", {100}, 250, false, 0, {}},
        {"record exactly 100 ms old is too old", {100}, 200, false, 0, {}},
        {"record 99 ms old is due", {101}, 200, true, 101, {}},
        {"every record newer than the horizon waits", {50, 60}, 40, false, 0, {50, 60}},
        {"record at the horizon itself is due", {40, 50}, 40, true, 40, {50}},
        {"empty buffer", {}, 40, false, 0, {}},
        {"time stamps across the 32-bit wrap", {0xFFFFFFF0u, 5}, 2, true, 0xFFFFFFF0u, {5}},
    };
    for (const RecallCase &c : cases) {
        SCOPED_TRACE(c.what);
        EKF_obs_buffer_t<Obs> buf;
        ASSERT_TRUE(buf.init(3));
        for (uint32_t t : c.pushed_ms) {
            buf.push(Obs{t, float(t)});
        }
        Obs out{0, -1.0f};
        EXPECT_EQ(buf.recall(out, c.recall_ms), c.found);
        if (c.found) {
            EXPECT_EQ(out.time_ms, c.found_ms);
            EXPECT_EQ(out.value, float(c.found_ms));
        }
        // what stays behind comes out in order, each due at its own time
        EXPECT_EQ(buf.count(), c.left_ms.size());
        for (uint32_t t : c.left_ms) {
            Obs o{};
            ASSERT_TRUE(buf.recall(o, t));
            EXPECT_EQ(o.time_ms, t);
        }
        EXPECT_EQ(buf.count(), 0u);
    }
}

TEST(EkfRingBuffer, WithoutStorageIgnoresPushesAndRecallsNothing)
{
    EKF_obs_buffer_t<Obs> buf;
    buf.push(Obs{10, 1.0f});
    Obs out{};
    EXPECT_FALSE(buf.recall(out, 10));
    EXPECT_EQ(buf.count(), 0u);
    EXPECT_FALSE(buf.is_allocated());
}

TEST(EkfRingBuffer, InitEmptiesAndResetKeepsTheStorage)
{
    ekf3_test::HalReset board; // a heap for the records
    EKF_obs_buffer_t<Obs> buf;
    ASSERT_TRUE(buf.init(2));
    buf.push(Obs{10, 1.0f});
    ASSERT_TRUE(buf.init(4));
    EXPECT_EQ(buf.count(), 0u);
    EXPECT_EQ(buf.get_size(), 4u);
    buf.push(Obs{20, 2.0f});
    buf.reset();
    EXPECT_EQ(buf.count(), 0u);
    buf.push(Obs{30, 3.0f});
    Obs out{};
    ASSERT_TRUE(buf.recall(out, 30));
    EXPECT_EQ(out.value, 3.0f);
}

TEST(EkfImuBuffer, FirstPushGoesToSlotOneAndCapacityFourFillsOnTheThird)
{
    ekf3_test::HalReset board; // a heap for the records
    EKF_IMU_buffer_t<Rec> buf;
    ASSERT_TRUE(buf.init(4));
    // push n: {youngest, oldest, filled}
    const struct {
        uint8_t youngest, oldest;
        bool filled;
    } after[] = {{1, 2, false}, {2, 3, false}, {3, 0, true}, {0, 1, true}, {1, 2, true}};
    uint32_t tag = 1;
    for (const auto &a : after) {
        SCOPED_TRACE(tag);
        buf.push_youngest_element(Rec{float(tag), tag});
        EXPECT_EQ(buf.get_youngest_index(), a.youngest);
        EXPECT_EQ(buf.get_oldest_index(), a.oldest);
        EXPECT_EQ(buf.is_filled(), a.filled);
        EXPECT_EQ(buf[a.youngest].tag, tag);
        tag++;
    }
    // after five pushes the oldest is push 2 (slot 2)
    Rec oldest{};
    buf.get_oldest_element(oldest);
    EXPECT_EQ(oldest.tag, 2u);
}

TEST(EkfImuBuffer, ResetZeroesTheRecordsAndStartsFillingAgain)
{
    ekf3_test::HalReset board; // a heap for the records
    EKF_IMU_buffer_t<Rec> buf;
    ASSERT_TRUE(buf.init(3));
    for (uint32_t i = 1; i <= 4; i++) {
        buf.push_youngest_element(Rec{1.0f, i});
    }
    ASSERT_TRUE(buf.is_filled());
    buf.reset();
    EXPECT_FALSE(buf.is_filled());
    EXPECT_EQ(buf.get_youngest_index(), 0u);
    EXPECT_EQ(buf.get_oldest_index(), 0u);
    for (uint8_t i = 0; i < 3; i++) {
        EXPECT_EQ(buf[i].tag, 0u);
        EXPECT_EQ(buf[i].value, 0.0f);
    }
    buf.push_youngest_element(Rec{1.0f, 9});
    buf.push_youngest_element(Rec{1.0f, 10});
    EXPECT_TRUE(buf.is_filled());
}

TEST(EkfImuBuffer, UseWithoutStorageIsAnInternalError)
{
    ekf3_test::InternalErrorCatcher errors;
    EKF_IMU_buffer_t<Rec> buf;
    buf.push_youngest_element(Rec{1.0f, 1});
    Rec out{5.0f, 5};
    buf.get_oldest_element(out);
    EXPECT_EQ(out.tag, 0u);
    EXPECT_EQ(out.value, 0.0f);
    EXPECT_EQ(errors.count(HK_HAL::InternalErrorKind::flow_of_ctrl), 2u);
    EXPECT_FALSE(buf.is_filled());
}

} // namespace

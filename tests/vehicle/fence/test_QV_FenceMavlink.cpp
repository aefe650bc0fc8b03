// The fence as the links command and report it: DO_FENCE_ENABLE's answers
// and their effect on the fence, and FENCE_STATUS's fields through a
// breach, per fence kind and with or without avoidance.
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "vehicle/fence/QV_FenceMavlink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using namespace fence_test;

// Each test starts from a reset world and a new fence. step() then moves the clock and the
// position together, so the breaches and times come from real update() and check() calls rather
// than from set fields.
struct FenceLinkFixture : ::testing::Test {
    FakeFenceServices services;
    std::unique_ptr<QV_Fence> fence;

    // Also called by hand for each row of a table. The world is reset before the fence is built,
    // and fence.reset() drops the fence of the row before.
    void SetUp() override
    {
        world().reset();
        world().now_ms = 5000;
        fence.reset(new QV_Fence(services));
        fence->polyfence().init();
    }
    // up_m is positive upwards while the position is north-east-down, hence the minus sign.
    // update() runs before check(), whose result is the mask of fence types that the tests
    // compare.
    uint8_t step(float north_m, float up_m = 0.0f)
    {
        world().now_ms += 100;
        services.position_ned_m = Vector3<float>(north_m, 0.0f, -up_m);
        fence->update();
        return fence->check();
    }
};

TEST_F(FenceLinkFixture, DoFenceEnableAnswersAndActs)
{
    EXPECT_EQ(QV_FenceMavlink::do_fence_enable(nullptr, 1.0f), MAV_RESULT_UNSUPPORTED);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        int8_t type;
        bool enabled_before;
        float param1;
        MAV_RESULT result;
        bool enabled_after;
        bool floor_after;
    };
    // param1 acts as if cut towards zero: 1.7 counts as 1 and -0.5 as 0, while -1.0 stays -1 and
    // fails. NaN, infinity and 3.0e9 have no int value, so they must be refused before any
    // conversion. A refused row leaves both flags as they were.
    const Case cases[] = {
        {"on", 2, false, 1.0f, MAV_RESULT_ACCEPTED, true, true},
        {"on, fraction dropped", 2, false, 1.7f, MAV_RESULT_ACCEPTED, true, true},
        {"on, stored fences only and none stored", 4, false, 1.0f, MAV_RESULT_FAILED, false, false},
        {"off", 2, true, 0.0f, MAV_RESULT_ACCEPTED, false, false},
        {"off from a small negative", 2, true, -0.5f, MAV_RESULT_ACCEPTED, false, false},
        {"floor only", 9, true, 2.0f, MAV_RESULT_ACCEPTED, true, false},
        {"three", 2, true, 3.0f, MAV_RESULT_FAILED, true, true},
        {"minus one", 2, true, -1.0f, MAV_RESULT_FAILED, true, true},
        {"NaN", 2, true, std::nanf(""), MAV_RESULT_FAILED, true, true},
        {"infinite", 2, false, inf, MAV_RESULT_FAILED, false, false},
        {"beyond int", 2, false, 3.0e9f, MAV_RESULT_FAILED, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fence for each row, so that no enable or floor state carries over from the row
        // before.
        SetUp();
        fence->type.set(c.type);
        fence->enable(c.enabled_before);
        EXPECT_EQ(QV_FenceMavlink::do_fence_enable(fence.get(), c.param1), c.result);
        EXPECT_EQ(fence->enabled(), c.enabled_after);
        EXPECT_EQ(fence->floor_enabled(), c.floor_after);
    }
}

TEST_F(FenceLinkFixture, FenceStatusIsSentOnlyWhileEnabled)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    mavlink_fence_status_t m;
    EXPECT_FALSE(QV_FenceMavlink::fence_status(fence.get(), true, false, m));
    EXPECT_FALSE(QV_FenceMavlink::fence_status(nullptr, true, false, m));
    fence->enable(true);
    // ASSERT, because m has no initial values and its fields mean nothing unless the call filled
    // them.
    ASSERT_TRUE(QV_FenceMavlink::fence_status(fence.get(), true, false, m));
    EXPECT_EQ(m.breach_status, 0);
    EXPECT_EQ(m.breach_count, 0);
    EXPECT_EQ(m.breach_type, 0);
    EXPECT_EQ(m.breach_mitigation, 1);
}

TEST_F(FenceLinkFixture, FenceStatusThroughABreach)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE | QV_Fence::TYPE_ALT_MAX | QV_Fence::TYPE_ALT_MIN);
    fence->circle_radius_m.set(30);
    // Enabling the fence turns its floor on too, which the -20 m row needs to breach.
    fence->enable(true);
    // FENCE_BREACH: 3 boundary (circle or stored fences) over 2 maximum
    // altitude over 1 minimum altitude.
    struct Case {
        float north_m, up_m;
        uint8_t status, type;
        uint16_t count;
    };
    // The rows are one flight on one fence, so their order matters. The count goes up when a
    // further kind is breached, not on each check: 1 at the floor, 2 at the ceiling, 3 when the
    // circle joins it, and still 3 once the altitude clears or all is well again. Floor and
    // ceiling are left at their defaults, which -20 m and 120 m must lie beyond.
    const Case cases[] = {
        {10, 0, 0, 0, 0},   {10, -20, 1, 1, 1}, {10, 0, 0, 0, 1}, {10, 120, 1, 2, 2},
        {40, 120, 1, 3, 3}, {40, 0, 1, 3, 3},   {10, 0, 0, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.north_m << " m out, " << c.up_m << " m up");
        (void)step(c.north_m, c.up_m);
        mavlink_fence_status_t m;
        ASSERT_TRUE(QV_FenceMavlink::fence_status(fence.get(), true, false, m));
        EXPECT_EQ(m.breach_status, c.status);
        EXPECT_EQ(m.breach_type, c.type);
        EXPECT_EQ(m.breach_count, c.count);
    }
}

TEST_F(FenceLinkFixture, FenceStatusTimeAndMitigation)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    fence->circle_radius_m.set(30);
    fence->enable(true);
    (void)step(10);
    ASSERT_EQ(step(35), QV_Fence::TYPE_CIRCLE);
    // The clock stands at 5000 + 2 * 100 = 5200 here. The step to 36 m moves it to 5300 with the
    // breach still on, and breach_time must stay at 5200.
    const uint32_t breach_ms = world().now_ms;
    (void)step(36);
    struct Case {
        bool have_avoid, limited;
        uint8_t mitigation;
    };
    // Without avoidance the limited flag is ignored and the mitigation is 0. With avoidance it is
    // 1 while nothing is limited and 2 while it is.
    const Case cases[] = {{false, false, 0}, {false, true, 0}, {true, false, 1}, {true, true, 2}};
    for (const Case &c : cases) {
        mavlink_fence_status_t m;
        ASSERT_TRUE(QV_FenceMavlink::fence_status(fence.get(), c.have_avoid, c.limited, m));
        EXPECT_EQ(m.breach_mitigation, c.mitigation) << c.have_avoid << c.limited;
        EXPECT_EQ(m.breach_time, breach_ms);
        EXPECT_EQ(m.breach_status, 1);
    }
}

} // namespace

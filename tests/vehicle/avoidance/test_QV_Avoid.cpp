// Simple avoidance against exact geometry: the stopping distance and the
// square-root speed, the quadrant accumulators (axis-aligned pushes), the
// reverse test of a backed-up speed, the circle fence, an axis-aligned
// inclusion square, exclusion circles small and large, the acceleration
// limit and the SA records.
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "vehicle/avoidance/QV_Avoid.hpp"
#include "vehicle/fence/QV_Fence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace fence_test;
using T = QV_PolyFenceType;

constexpr float DEG = float(M_PI / 180.0);

struct FakeAvoidServices : QV_AvoidServices {
    Vector2<float> pos_cm; // relative to home = origin
    bool have_position = true;
    struct Record {
        uint32_t t_ms;
        uint8_t state;
        bool back;
    };
    std::vector<Record> records;
    uint32_t now_ms() const override { return world().now_ms; }
    bool get_position_NE_home_cm(Vector2<float> &p) const override
    {
        p = pos_cm;
        return have_position;
    }
    bool get_position_NE_origin_cm(Vector2<float> &p) const override
    {
        p = pos_cm;
        return have_position;
    }
    void write_simple_avoidance(uint8_t state, const Vector3<float> &, const Vector3<float> &,
                                bool back) override
    {
        records.push_back({world().now_ms, state, back});
    }
};

struct AvoidFixture : ::testing::Test {
    FakeFenceServices fence_services;
    FakeAvoidServices services;
    std::unique_ptr<QV_Fence> fence;
    std::unique_ptr<QV_Avoid> avoid;

    void SetUp() override
    {
        world().reset();
        world().now_ms = 10000;
        fence.reset(new QV_Fence(fence_services));
        fence->polyfence().init();
        avoid.reset(new QV_Avoid(services));
        fence->enable(true);
        // Pure geometry unless a test asks for the acceleration limit.
        avoid->accel_max.set(0.0f);
    }
    // One call of the throttle's entry: kP 0, 1 m/s² (100 cm/s²).
    float speed_after(float north_m, float east_m, float heading_deg, float speed_m_s)
    {
        services.pos_cm = Vector2<float>(north_m * 100.0f, east_m * 100.0f);
        float speed = speed_m_s;
        avoid->adjust_speed(0.0f, 1.0f, heading_deg * DEG, speed, 0.02f);
        return speed;
    }
    void store(const std::vector<QV_PolyFenceItem> &items)
    {
        ASSERT_TRUE(fence->polyfence().write_fence(items.data(), uint16_t(items.size())));
        fence->update();
        ASSERT_TRUE(fence->polyfence().loaded());
    }
};

TEST(AvoidBlocks, StoppingDistanceAndMaximumSpeed)
{
    // float64 reference values.
    struct Case {
        double kP, accel, speed, distance;
    };
    const Case cases[] = {
        {0, 100, 500, 800}, {0, 250, 75, 3}, {1, 100, 50, 0}, {1, 100, 300, 0},
        {0.5, 300, 0, 0},   {0, 0, 100, 0},  {0, -5, 100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kP << " " << c.accel << " " << c.speed);
        // Braking at a from v: v²/2a; with a position gain the linear part
        // v/kP below v = a/kP, then a/2kP² + v²/2a.
        double expected = 0.0;
        if (c.accel > 0 && c.speed > 0) {
            if (c.kP <= 0) {
                expected = c.speed * c.speed / (2.0 * c.accel);
            } else if (c.speed < c.accel / c.kP) {
                expected = c.speed / c.kP;
            } else {
                expected = c.accel / (2.0 * c.kP * c.kP) + c.speed * c.speed / (2.0 * c.accel);
            }
        }
        EXPECT_NEAR(
            double(QV_Avoid::get_stopping_distance(float(c.kP), float(c.accel), float(c.speed))),
            expected, 1e-3);
        if (c.kP == 0 && c.accel > 0) {
            EXPECT_NEAR(
                double(QV_Avoid::get_max_speed(0.0f, float(c.accel), float(c.distance), 0.02f)),
                std::sqrt(2.0 * c.distance * c.accel), 1e-3);
        }
    }
    EXPECT_EQ(QV_Avoid::get_max_speed(0.0f, 100.0f, -5.0f, 0.02f), 0.0f);
}

// Pushes straight along an axis are kept (zero sorts as positive); each
// quadrant keeps its component-wise extreme, so pushes in one quadrant do
// not add up.
TEST(AvoidBlocks, QuadrantsKeepAxisAlignedPushesAndDoNotAddUp)
{
    struct Case {
        const char *name;
        std::vector<Vector2<float>> pushes;
        Vector2<float> sum;
    };
    const Case cases[] = {
        {"due south (east exactly 0)", {{-75, 0}}, {-75, 0}},
        {"due north", {{60, 0}}, {60, 0}},
        {"due east", {{0, 40}}, {0, 40}},
        {"due west", {{0, -40}}, {0, -40}},
        {"all zero is dropped", {{0, 0}}, {0, 0}},
        {"two south pushes: the larger", {{-30, 0}, {-50, 0}}, {-50, 0}},
        {"south and west from a corner", {{-50, 0}, {0, -20}}, {-50, -20}},
        {"same quadrant: component-wise", {{10, 30}, {20, 5}}, {20, 30}},
        {"opposite quadrants cancel", {{10, 10}, {-10, -10}}, {0, 0}},
        {"a tiny negative component is negative", {{-1e-9f, 25}}, {-1e-9f, 25}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QV_Avoid::Quadrants q;
        for (const Vector2<float> &p : c.pushes) {
            q.add(p);
        }
        const Vector2<float> s = q.sum();
        EXPECT_FLOAT_EQ(s.x, c.sum.x);
        EXPECT_FLOAT_EQ(s.y, c.sum.y);
    }
}

TEST(AvoidBlocks, BackedUpSpeedReversesOnlyMoreThanNinetyDegreesOff)
{
    struct Case {
        float heading_deg, bearing_deg;
        bool reverses;
    };
    const Case cases[] = {
        {-179, 179, false}, {179, -179, false}, {0, 180, true},  {0, 91, true},   {0, 89, false},
        {170, -100, false}, {10, -85, true},    {-90, 90, true}, {45, 45, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.heading_deg << " vs " << c.bearing_deg);
        const Vector2<float> vel(cosf(c.bearing_deg * DEG), sinf(c.bearing_deg * DEG));
        EXPECT_EQ(QV_Avoid::backing_up_reverses(c.heading_deg * DEG, vel), c.reverses);
    }
}

// FENCE_RADIUS 300, margin 2, stop behaviour, 5 m/s at 1 m/s².
TEST_F(AvoidFixture, CircleFenceStopsShortAndBacksAway)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    struct Case {
        const char *name;
        float north_m, heading_deg;
        float expected; // m/s
    };
    const Case cases[] = {
        // Look-ahead 2 + 0.02 + 12.5 m reaches the 298 m ring at 8 m:
        // sqrt(2 × 1 m/s² × 8 m) = 4 m/s.
        {"290 m outward", 290, 0, 4.0f},
        {"270 m outward: not yet", 270, 0, 5.0f},
        {"299 m outward: stop and back at AVOID_BACKUP_SPD", 299, 0, -0.75f},
        {"299 m inward: unchanged", 299, 180, 5.0f},
        {"outside the circle: left to the fence check", 310, 0, 5.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(speed_after(c.north_m, 0, c.heading_deg, 5.0f), c.expected, 1e-3f);
    }
    // Backing away needs a back-up speed.
    avoid->backup_speed.set(0.0f);
    EXPECT_NEAR(speed_after(299, 0, 0, 5.0f), 0.0f, 1e-3f);
    // A breached circle is the fence check's business.
    fence_services.position_ned_m = Vector3<float>(310.0f, 0.0f, 0.0f);
    ASSERT_EQ(fence->check(), QV_Fence::TYPE_CIRCLE);
    EXPECT_NEAR(speed_after(290, 0, 0, 5.0f), 5.0f, 1e-3f);
    // Disabled: untouched.
    avoid->enabled.set(0);
    EXPECT_EQ(speed_after(299, 0, 0, 5.0f), 5.0f);
}

// An inclusion square with edges exactly north-south and east-west.
TEST_F(AvoidFixture, AxisAlignedSquareStopsBacksAndSlides)
{
    std::vector<QV_PolyFenceItem> items;
    polygon(items, T::POLYGON_INCLUSION, square(0, 0, 50));
    store(items);
    fence->type.set(QV_Fence::TYPE_POLYGON);
    struct Case {
        const char *name;
        int8_t behave;
        float north_m, east_m, heading_deg, speed;
        float expected;
    };
    const Case cases[] = {
        // 1 m off the north edge, inside the 2 m margin: stopped, then
        // backed south at sqrt(2 × 0.4 × 1 m/s² × 1 m) = 0.89, capped 0.75.
        {"stop, 1 m off the north edge", 1, 49, 0, 0, 1.0f, -0.75f},
        {"stop, 1 m off the east edge", 1, 0, 49, 90, 1.0f, -0.75f},
        // 10 m off: the look-ahead (2.02 m + 0.5 m) does not reach it.
        {"stop, 10 m off", 1, 40, 0, 0, 1.0f, 1.0f},
        {"stop, driving away from the edge", 1, 49, 0, 180, 1.0f, 1.0f},
        // 2.5 m off with slide at 45° (1.414 m/s each way): 0.5 m left to
        // the margin allows sqrt(2 × 1 × 0.5) = 1 m/s north; the east part
        // stays: |(1, 1.414)| = 1.732. The edge sits within 1 cm of 50 m
        // (1e-7 degree steps).
        {"slide at 45°, 2.5 m off", 0, 47.5f, 0, 45, 2.0f, 1.73205f},
        {"neither behaviour", 5, 48, 0, 0, 2.0f, 2.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        avoid->behavior.set(c.behave);
        EXPECT_NEAR(speed_after(c.north_m, c.east_m, c.heading_deg, c.speed), c.expected, 1e-2f);
    }
    // The slide keeps the eastward velocity itself.
    avoid->behavior.set(0);
    services.pos_cm = Vector2<float>(4750.0f, 0.0f);
    Vector3<float> vel(141.421f, 141.421f, 0.0f);
    bool back = false;
    avoid->adjust_velocity(vel, back, 0.0f, 100.0f, 0.0f, 0.0f, 0.02f);
    EXPECT_NEAR(vel.x, 100.0f, 1.0f);
    EXPECT_NEAR(vel.y, 141.421f, 0.01f);
    EXPECT_FALSE(back);
    // A larger margin pushes back from farther.
    avoid->behavior.set(1);
    fence->margin_m.set(4.0f);
    EXPECT_LT(speed_after(47, 0, 0, 1.0f), 0.0f);
}

// A 1 m post with a 2 m margin is an ordinary exclusion circle: it does
// not switch off the others.
TEST_F(AvoidFixture, SmallExclusionCircleLeavesTheOthersActive)
{
    std::vector<QV_PolyFenceItem> items;
    items.push_back(circle(T::CIRCLE_EXCLUSION, 0, 30, 1.0f));
    items.push_back(circle(T::CIRCLE_EXCLUSION, 15, 0, 5.0f));
    store(items);
    fence->type.set(QV_Fence::TYPE_POLYGON);
    // Towards the large circle at 5 m/s: the look-ahead (14.52 m) enters
    // its 7 m keep-out ring at 8 m: sqrt(2 × 1 × 8) = 4 m/s.
    EXPECT_NEAR(speed_after(0, 0, 0, 5.0f), 4.0f, 1e-2f);
    // Towards the post from 4 m: its 3 m ring is 1 m away, the look-ahead
    // reaches it: sqrt(2 × 1 × 1) = 1.414 m/s.
    EXPECT_NEAR(speed_after(0, 26, 90, 5.0f), 1.41421f, 1e-2f);
    // 1.5 m from the post's edge, driving at it: stopped and backed off
    // the 0.5 m it is inside the margin: sqrt(2 × 0.4 × 1 × 0.5) = 0.632.
    EXPECT_NEAR(speed_after(0, 27.5f, 90, 1.0f), -0.63246f, 1e-2f);
    // The post's margin reaches past its radius: arming is not refused.
    const char *msg = nullptr;
    fence_services.position_ned_m = Vector3<float>(0.0f, 0.0f, 0.0f);
    EXPECT_TRUE(fence->pre_arm_check(msg)) << msg;
}

TEST_F(AvoidFixture, InclusionCircleKeepsTheMarginInside)
{
    store({circle(T::CIRCLE_INCLUSION, 0, 0, 30.0f)});
    fence->type.set(QV_Fence::TYPE_POLYGON);
    // As the circle fence: the 28 m ring 8 m ahead of 20 m.
    EXPECT_NEAR(speed_after(20, 0, 0, 5.0f), 4.0f, 1e-2f);
    EXPECT_NEAR(speed_after(29, 0, 0, 5.0f), -0.75f, 1e-3f);
    EXPECT_NEAR(speed_after(29, 0, 180, 5.0f), 5.0f, 1e-3f);
}

// AVOID_ACCEL_MAX 3 m/s² at 20 ms: 6 cm/s per call, restarting from the
// request after 200 ms without a limit.
TEST_F(AvoidFixture, AccelerationLimitSpreadsTheChange)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    avoid->accel_max.set(3.0f);
    float last = 5.0f;
    for (int i = 1; i <= 10; i++) {
        world().now_ms += 20;
        const float s = speed_after(290, 0, 0, 5.0f);
        EXPECT_NEAR(s, 5.0f - 0.06f * float(i), 1e-3f) << i;
        last = s;
    }
    EXPECT_NEAR(last, 4.4f, 1e-3f);
    world().now_ms += 300;
    EXPECT_NEAR(speed_after(290, 0, 0, 5.0f), 4.94f, 1e-3f);
}

TEST_F(AvoidFixture, RecordsWhileLimitingThenOneEnd)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    // Limited for 1 s, then free for 1 s, at 50 Hz.
    for (int i = 0; i < 100; i++) {
        world().now_ms += 20;
        (void)speed_after(i < 50 ? 290.0f : 250.0f, 0, 0, 5.0f);
        if (i == 49) {
            EXPECT_TRUE(avoid->limits_active());
        }
    }
    EXPECT_FALSE(avoid->limits_active());
    ASSERT_GE(services.records.size(), 3u);
    const size_t n = services.records.size();
    for (size_t i = 0; i + 1 < n; i++) {
        EXPECT_EQ(services.records[i].state, 1) << i;
        if (i > 0) {
            EXPECT_GT(services.records[i].t_ms - services.records[i - 1].t_ms, 100u) << i;
        }
    }
    EXPECT_EQ(services.records.back().state, 0);
    // Ended 500 ms after the last limit (at 11000 ms): within one call.
    EXPECT_GE(services.records.back().t_ms, 11000u + 500u);
    EXPECT_LE(services.records.back().t_ms, 11000u + 520u);
    // Disabled: nothing more.
    avoid->enabled.set(0);
    (void)speed_after(299, 0, 0, 5.0f);
    EXPECT_EQ(services.records.size(), n);
}

} // namespace

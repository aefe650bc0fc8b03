// The fence checks: breach and re-breach distances, clearing, the manual
// recovery, enabling, the FENCE_STATUS request rate, the arming check in
// its order and the destination test.
#include "tests/vehicle/fence/FenceTestHal.hpp"

#include "vehicle/fence/QV_Fence.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace fence_test;
using T = QV_PolyFenceType;

// Gives each test a fresh world and a new fence with its polygon loader initialised. The world is
// reset first, so the fence is built over zeroed storage and not over what an earlier test saved.
struct FenceFixture : ::testing::Test {
    FakeFenceServices services;
    std::unique_ptr<QV_Fence> fence;

    void SetUp() override
    {
        world().reset();
        world().now_ms = 5000;
        fence.reset(new QV_Fence(services));
        fence->polyfence().init();
    }
    void at(float north_m, float east_m, float up_m = 0.0f)
    {
        // The position is north-east-down, so height changes sign: 100 m up is stored as z = -100.
        services.position_ned_m = Vector3<float>(north_m, east_m, -up_m);
    }
    // One 100 ms cycle: the clock advances, the vehicle moves, then update() runs before check().
    // The result holds the types newly breached in this call; a breach that merely continues gives
    // 0 here and shows up in get_breaches() instead.
    uint8_t step(float north_m, float east_m, float up_m = 0.0f)
    {
        world().now_ms += 100;
        at(north_m, east_m, up_m);
        fence->update();
        return fence->check();
    }
};

TEST_F(FenceFixture, CircleBreachRepeatsEveryTwentyMetresAndClearsInside)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    fence->enable(true);
    struct Case {
        float north_m;
        uint8_t new_breach;
        uint8_t breached;
        float distance_m;
        uint16_t count;
    };
    // The radius is left at its default, and the distances show it to be 300 m. A breach at 310 m
    // (10 m out) is reported again once the vehicle is 20 m further out, at 330 and not at 329.9;
    // that breach sets the next report at 350. Returning to 299 clears the breach but keeps the
    // count at 3. Exactly 300 already breaches, with distance 0.
    const Case cases[] = {
        {299, 0, 0, 0, 0},        {310, 2, 2, 10, 1}, {320, 0, 2, 20, 1},
        {329.9f, 0, 2, 29.9f, 1}, {330, 2, 2, 30, 2}, {349, 0, 2, 49, 2},
        {350, 2, 2, 50, 3},       {299, 0, 0, 0, 3},  {300, 2, 2, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.north_m);
        EXPECT_EQ(step(c.north_m, 0), c.new_breach);
        EXPECT_EQ(fence->get_breaches(), c.breached);
        EXPECT_NEAR(fence->get_breach_distance(QV_Fence::TYPE_CIRCLE), c.distance_m, 1e-3f);
        EXPECT_EQ(fence->get_breach_count(), c.count);
    }
    // No polygon depth; the altitude types add nothing here.
    EXPECT_EQ(fence->get_breach_distance(QV_Fence::TYPE_POLYGON | QV_Fence::TYPE_ALT_MAX), 0.0f);
}

TEST_F(FenceFixture, AltitudeFencesBreachAtTheirLimits)
{
    fence->type.set(QV_Fence::TYPE_ALT_MAX | QV_Fence::TYPE_ALT_MIN);
    fence->enable(true);
    struct Case {
        float up_m;
        uint8_t new_breach;
        uint8_t breached;
        float distance_m;
    };
    // The rows rest on default limits of 100 m and -10 m, and both limits themselves count as
    // breached. From 100 m the next report comes 20 m higher, so 115 stays quiet and 120 reports.
    // Below the minimum, -10 breaches with depth 0 and -31 is 21 m under it, past the same 20 m
    // step. Bit 1 is the maximum and bit 8 the minimum.
    const Case cases[] = {
        {99, 0, 0, 0}, {100, 1, 1, 0}, {115, 0, 1, 15}, {120, 1, 1, 20},
        {50, 0, 0, 0}, {-10, 8, 8, 0}, {-31, 8, 8, 21}, {-9, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.up_m);
        EXPECT_EQ(step(0, 0, c.up_m), c.new_breach);
        EXPECT_EQ(fence->get_breaches(), c.breached);
        // The mask asks for all types at once; since a row breaches at most one altitude fence,
        // the answer is that fence's depth.
        EXPECT_NEAR(fence->get_breach_distance(0xFF), c.distance_m, 1e-3f);
    }
    // Without the floor the minimum altitude is not checked.
    fence->disable_floor();
    // With the floor on, 50 m below home would be 40 m past the minimum and would breach.
    EXPECT_EQ(step(0, 0, -50), 0);
}

TEST_F(FenceFixture, PolygonBreachIsReportedOnceAndClearsInside)
{
    std::vector<QV_PolyFenceItem> items;
    // The square reaches 50 m each way, so 60 m north is outside and 10 m is inside.
    polygon(items, T::POLYGON_INCLUSION, square(0, 0, 50));
    ASSERT_TRUE(fence->polyfence().write_fence(items.data(), uint16_t(items.size())));
    fence->type.set(QV_Fence::TYPE_POLYGON);
    fence->enable(true);
    EXPECT_EQ(step(0, 0), 0);
    EXPECT_EQ(step(60, 0), QV_Fence::TYPE_POLYGON);
    // Moving 140 m further out gives no second report, unlike the circle, which reports again
    // every 20 m. The breach stays set until the vehicle is back inside.
    EXPECT_EQ(step(200, 0), 0);
    EXPECT_EQ(fence->get_breaches(), QV_Fence::TYPE_POLYGON);
    EXPECT_EQ(step(10, 0), 0);
    EXPECT_EQ(fence->get_breaches(), 0);
}

TEST_F(FenceFixture, DisablingClearsAndReenablingDetectsAgain)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    fence->circle_radius_m.set(30);
    EXPECT_EQ(step(40, 0), 0); // disabled
    fence->enable(true);
    // The events pile up through the test, so each expectation lists the whole history: the first
    // enable adds 41, the disable adds 42 and 81, the second enable adds 41 and 80.
    EXPECT_EQ(services.events, (std::vector<uint8_t>{41}));
    EXPECT_EQ(step(40, 0), 2);
    fence->enable(false);
    // Disabling clears the breach at once, with no check() in between.
    EXPECT_EQ(fence->get_breaches(), 0);
    EXPECT_EQ(services.events, (std::vector<uint8_t>{41, 42, 81}));
    EXPECT_EQ(step(40, 0), 0);
    fence->enable(true);
    EXPECT_EQ(services.events, (std::vector<uint8_t>{41, 42, 81, 41, 80}));
    EXPECT_EQ(step(40, 0), 2);
    // Enabling twice logs nothing more; FENCE_AUTOENABLE alone checks too.
    fence->enable(true);
    EXPECT_EQ(services.events.size(), 5u);
    fence->enable(false);
    fence->auto_enable.set(1);
    // The fence is disabled here, so this breach comes from auto_enable being set.
    EXPECT_EQ(step(40, 0), 2);
    // A type leaving FENCE_TYPE is no longer breached.
    fence->type.set(QV_Fence::TYPE_ALT_MAX);
    // The vehicle is still 10 m outside the circle but at height 0, which is within the altitude
    // limit, so nothing is left to breach.
    EXPECT_EQ(step(40, 0), 0);
    EXPECT_EQ(fence->get_breaches(), 0);
}

TEST_F(FenceFixture, ManualRecoveryQuietsTheFenceForTenSeconds)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    fence->circle_radius_m.set(30);
    fence->enable(true);
    // Not breached: no recovery starts.
    fence->manual_recovery_start();
    // Had the call above started a recovery, this breach would have been held back.
    EXPECT_EQ(step(40, 0), 2);
    fence->manual_recovery_start();
    const uint32_t start = world().now_ms;
    // Far out, but quiet until 10 s have passed.
    while (world().now_ms + 100 < start + 10000) {
        // The first breach was 10 m out, so the next report is due at 30 m out, which is 60 m from
        // home. At 80 m the distance alone would trigger it, and the silence can only come from
        // the recovery.
        ASSERT_EQ(step(80, 0), 0) << world().now_ms - start;
    }
    // The last quiet step lands at start + 9900 ms, so this one falls exactly on start + 10000,
    // where the fence must report again.
    EXPECT_EQ(step(80, 0), 2);
}

TEST_F(FenceFixture, FenceStatusIsRequestedAtMostOncePerSecond)
{
    fence->type.set(QV_Fence::TYPE_CIRCLE);
    fence->circle_radius_m.set(30);
    fence->enable(true);
    EXPECT_EQ(step(40, 0), 2);
    EXPECT_EQ(services.status_requests, 1u);
    EXPECT_EQ(fence->get_breach_time_ms(), world().now_ms);
    // Out and back in within the second: the new breach asks no more.
    EXPECT_EQ(step(0, 0), 0);
    // The clock runs 5100 for the first breach, 5200 inside and 5300 for this one. Only 200 ms
    // have passed since the request, so the breach is reported but no status is asked for.
    EXPECT_EQ(step(40, 0), 2);
    EXPECT_EQ(services.status_requests, 1u);
    world().now_ms += 1000;
    EXPECT_EQ(step(0, 0), 0);
    // The clock now reads 6500, which is 1400 ms after the first request, so a second one is
    // allowed.
    EXPECT_EQ(step(40, 0), 2);
    EXPECT_EQ(services.status_requests, 2u);
}

// The arming check, one set-up per row, in the order the texts come.
TEST_F(FenceFixture, PreArmCheckTextsInOrder)
{
    struct Case {
        const char *name;
        int8_t type;
        bool enable;
        int8_t autoenable;
        float radius, margin;
        bool position;
        float inclusion_circle; // 0: none stored
        float out_north;        // breached at this distance (0: inside)
        const char *text;       // null: passes
    };
    // The type column is a bit mask: 1 maximum altitude, 2 circle, 4 polygon, 8 minimum altitude,
    // so 6 is circle and polygon. Margin 55 is half of the 110 m between the default altitude
    // limits of -10 and 100 m; with an altitude fence selected 55 is refused and 54.9 passes.
    const Case cases[] = {
        {"disabled", 6, false, 0, 300, 2, true, 0, 0, nullptr},
        {"polygons selected, none stored", 4, true, 0, 300, 2, true, 0, 0,
         "Fences enabled, but none selected"},
        {"type 0", 0, true, 0, 300, 2, true, 0, 0, "Fences enabled, but none selected"},
        {"type 0, auto-enable only", 0, false, 3, 300, 2, true, 0, 0, nullptr},
        {"no position", 6, true, 0, 300, 2, false, 0, 0, "Fence requires position"},
        {"inclusion circle below the margin", 6, true, 0, 300, 2, true, 1.5f, 0,
         "Margin is less than inclusion circle radius"},
        {"inclusion circle equal to the margin", 6, true, 0, 300, 2, true, 2.0f, 0, nullptr},
        {"radius below the margin", 6, true, 0, 1, 2, true, 0, 0,
         "FENCE_MARGIN is less than FENCE_RADIUS"},
        {"radius below the margin, circle not selected", 8, true, 0, 1, 2, true, 0, 0,
         "FENCE_MARGIN is less than FENCE_RADIUS"},
        {"radius equal to the margin", 6, true, 0, 2, 2, true, 0, 0, nullptr},
        {"small margin, large radius", 6, true, 0, 300, 2, true, 0, 0, nullptr},
        {"negative radius", 6, true, 0, -1, 2, true, 0, 0, "Invalid FENCE_RADIUS value"},
        {"outside the circle", 2, true, 0, 30, 2, true, 0, 40, "vehicle outside fence"},
        {"negative margin", 6, true, 0, 300, -1, true, 0, 0, "Invalid FENCE_MARGIN value"},
        {"margin 55 with an altitude fence", 7, true, 0, 300, 55, true, 0, 0,
         "FENCE_MARGIN too big"},
        {"margin 55 without one", 6, true, 0, 300, 55, true, 0, 0, nullptr},
        {"margin 54.9 with an altitude fence", 7, true, 0, 300, 54.9f, true, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs its own fence and an empty store, or parameters and items from the row
        // before would carry over. The services object is not rebuilt, so position and
        // have_position are set again in every row.
        SetUp();
        if (c.inclusion_circle > 0) {
            QV_PolyFenceItem it = circle(T::CIRCLE_INCLUSION, 0, 0, c.inclusion_circle);
            ASSERT_TRUE(fence->polyfence().write_fence(&it, 1));
        }
        fence->type.set(c.type);
        fence->auto_enable.set(c.autoenable);
        fence->circle_radius_m.set(c.radius);
        fence->margin_m.set(c.margin);
        if (c.enable) {
            fence->enable(true);
        }
        services.have_position = c.position;
        at(c.out_north, 0);
        fence->update();
        // The "vehicle outside fence" text needs a breach on record, so check() runs for the row
        // that starts at 40 m with a radius of 30 m.
        if (c.out_north > 0) {
            (void)fence->check();
        }
        const char *msg = "unset";
        const bool ok = fence->pre_arm_check(msg);
        if (c.text == nullptr) {
            EXPECT_TRUE(ok) << (msg != nullptr ? msg : "");
        } else {
            EXPECT_FALSE(ok);
            ASSERT_NE(msg, nullptr);
            EXPECT_STREQ(msg, c.text);
        }
    }
}

TEST_F(FenceFixture, CorruptStoreFailsThePolygonArmingCheck)
{
    QV_PolyFenceItem it = circle(T::CIRCLE_INCLUSION, 0, 0, 50);
    ASSERT_TRUE(fence->polyfence().write_fence(&it, 1));
    // Changes the RAM store directly, so the next loader finds bytes that write_fence() did not
    // produce.
    set_area_byte(4, 0x50);
    // Rebooted over the damaged store.
    fence.reset(new QV_Fence(services));
    fence->polyfence().init();
    fence->enable(true);
    fence->type.set(QV_Fence::TYPE_POLYGON | QV_Fence::TYPE_CIRCLE);
    // The corruption text is expected after this update(), before the arming check is asked.
    fence->update();
    EXPECT_TRUE(services.said("Fence corrupt"));
    const char *msg = nullptr;
    EXPECT_FALSE(fence->pre_arm_check(msg));
    EXPECT_STREQ(msg, "Fences invalid");
}

TEST_F(FenceFixture, DestinationsOutsideEnabledFencesAreRefused)
{
    std::vector<QV_PolyFenceItem> items;
    polygon(items, T::POLYGON_INCLUSION, square(0, 0, 50));
    items.push_back(circle(T::CIRCLE_EXCLUSION, 20, 20, 5));
    ASSERT_TRUE(fence->polyfence().write_fence(items.data(), uint16_t(items.size())));
    fence->update();
    fence->circle_radius_m.set(40);
    struct Case {
        const char *name;
        int8_t type;
        double n, e;
        bool within;
    };
    // The circle reaches 40 m and the square 50 m, so 45 m north separates the two. The point {21,
    // 21} lies about 1.4 m from the centre of the 5 m exclusion circle.
    const Case cases[] = {
        {"inside everything", 6, 0, 0, true},
        {"outside the circle, inside the square", 6, 45, 0, false},
        {"outside the circle, circle not selected", 4, 45, 0, true},
        {"in the exclusion circle", 4, 21, 21, false},
        {"outside the square", 4, 0, 60, false},
        {"outside the square, polygons not selected", 2, 0, 35, true},
        {"anywhere with type 0", 0, 0, 900, true},
    };
    fence->enable(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fence->type.set(c.type);
        EXPECT_EQ(fence->check_destination_within_fence(location_m(c.n, c.e)), c.within);
    }
    // A disabled fence refuses nothing.
    fence->enable(false);
    fence->type.set(6);
    // 60 m east is beyond both the square and the circle, so acceptance here can only be due to
    // the fence being off.
    EXPECT_TRUE(fence->check_destination_within_fence(location_m(0, 60)));
}

TEST_F(FenceFixture, PresenceAndStatusBits)
{
    fence->type.set(QV_Fence::TYPE_POLYGON);
    fence->update();
    // Selecting the polygon type is not enough; with no items stored the fence does not count as
    // present.
    EXPECT_FALSE(fence->present());
    QV_PolyFenceItem it = circle(T::CIRCLE_INCLUSION, 0, 0, 50);
    ASSERT_TRUE(fence->polyfence().write_fence(&it, 1));
    fence->update();
    EXPECT_TRUE(fence->present());
    EXPECT_FALSE(fence->sys_status_enabled());
    fence->enable(true);
    EXPECT_TRUE(fence->sys_status_enabled());
    fence->action.set(0);
    // Action 0 turns off the enabled bit although the fence is still enabled. Detection goes on:
    // the step below still breaches and sets the failed bit.
    EXPECT_FALSE(fence->sys_status_enabled());
    EXPECT_FALSE(fence->sys_status_failed());
    // The stored item is a 50 m inclusion circle, yet its breach comes under TYPE_POLYGON: circles
    // in the store belong to that type, while TYPE_CIRCLE is the one around home.
    EXPECT_EQ(step(60, 0), QV_Fence::TYPE_POLYGON);
    EXPECT_TRUE(fence->sys_status_failed());
    EXPECT_EQ(HK::fence(), fence.get());
}

} // namespace

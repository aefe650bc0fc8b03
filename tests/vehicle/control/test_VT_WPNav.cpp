// The waypoint navigator on a fake estimate and origin: a destination
// passed sideways counts as reached at the finish line, a new destination
// while driving restarts from the stopping point, speed-limit changes
// reach the position controller at most every 500 ms, and a sharp corner
// on a skid-steered vehicle plans a pivot instead of a blend.
#include "core/common/HK_LocationContext.hpp"
#include "tests/hal/HalFakes.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/control/VT_PosControl.hpp"
#include "vehicle/control/VT_WPNav_OA.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float DT = 0.02f;

struct FixedOrigin final : HK_LocationContext {
    Location origin{-350000000, 1490000000, 0, Location::AltFrame::ABSOLUTE};
    bool get_home(Location &home) const override
    {
        home = origin;
        return true;
    }
    bool get_origin(Location &o) const override
    {
        o = origin;
        return true;
    }
};

class WPNav : public ::testing::Test {
protected:
    void SetUp() override
    {
        Location::set_context(&context);
        hal_test::set_time_us(10000000);
        place(0.0f, 0.0f, 0.0f, 0.0f);
        ASSERT_TRUE(nav.init(2.0f));
    }
    void TearDown() override { Location::set_context(nullptr); }
    // The vehicle north_m, east_m from the origin moving north at v.
    void place(float north_m, float east_m, float vn_m_s, float yaw_rad)
    {
        in.soft_armed = true;
        in.have_location = true;
        in.location = context.origin;
        in.location.offset(north_m, east_m);
        in.have_position = true;
        in.pos_north_m = north_m;
        in.pos_east_m = east_m;
        in.have_velocity = true;
        in.vel_north_m_s = vn_m_s;
        in.vel_east_m_s = 0.0f;
        in.yaw_rad = yaw_rad;
        atc.set_inputs(in);
    }
    Location at_m(float north_m, float east_m) const
    {
        Location l = context.origin;
        l.offset(north_m, east_m);
        return l;
    }
    void step(uint32_t ms = 20)
    {
        nav.update(DT);
        hal_test::set_time_us(hal_test::now_us() + ms * 1000ULL);
    }
    FixedOrigin context;
    VT_AttitudeControl atc;
    VT_PosControl psc{atc};
    VT_WPNav_OA nav{atc, psc};
    VT_AttitudeControl::Inputs in;
};

TEST_F(WPNav, DestinationPassedSidewaysIsReachedAtTheFinishLine)
{
    ASSERT_TRUE(nav.set_desired_location(at_m(20.0f, 0.0f)));
    // Run the leg's target to its end with the vehicle 5 m to the side,
    // short of the line: not reached; then past the line, still 5 m off
    // (beyond WP_RADIUS 2 m): reached.
    place(15.0f, 5.0f, 0.0f, 0.0f);
    for (int i = 0; i < 20000 && !nav.reached_destination(); i++) {
        step();
    }
    EXPECT_FALSE(nav.reached_destination()) << "short of the finish line";
    place(20.5f, 5.0f, 0.0f, 0.0f);
    step();
    EXPECT_TRUE(nav.reached_destination()) << "past the line through the destination";
}

TEST_F(WPNav, NewDestinationWhileDrivingRestartsFromTheStoppingPoint)
{
    ASSERT_TRUE(nav.set_desired_location(at_m(50.0f, 0.0f)));
    place(10.0f, 0.0f, 2.0f, 0.0f);
    step();
    // At 2 m/s with 1 m/s² the vehicle stops 2 m on: the new leg starts
    // at 12 m north, not at the old leg's destination.
    ASSERT_TRUE(nav.set_desired_location(at_m(10.0f, 30.0f)));
    EXPECT_LT(nav.get_origin().get_distance(at_m(12.0f, 0.0f)), 0.05f);
    EXPECT_LT(nav.get_destination().get_distance(at_m(10.0f, 30.0f)), 0.05f);
}

TEST_F(WPNav, SpeedLimitChangesReachThePositionControllerAtMostEvery500ms)
{
    ASSERT_TRUE(nav.set_desired_location(at_m(100.0f, 0.0f)));
    place(0.0f, 0.0f, 1.0f, 0.0f);
    step();
    struct Case {
        uint32_t after_ms; // time since the previous row
        float nudge;
        float expected_psc_speed_max;
    };
    const Case cases[] = {
        {600, 3.0f, 3.0f}, // a nudge well after the last change: taken
        {100, 3.5f, 3.0f}, // 100 ms later: held
        {300, 3.5f, 3.0f}, // 400 ms after the change: still held
        {150, 3.5f, 3.5f}, // 550 ms: taken
        {600, 0.0f, 2.0f}, // the nudge gone: back to the leg's 2 m/s
    };
    for (const Case &c : cases) {
        hal_test::set_time_us(hal_test::now_us() + c.after_ms * 1000ULL);
        nav.set_nudge_speed_max(c.nudge);
        nav.update(DT);
        EXPECT_FLOAT_EQ(psc.get_speed_max(), c.expected_psc_speed_max)
            << c.after_ms << " " << c.nudge;
    }
}

TEST_F(WPNav, SharpCornerOnASkidPlansAPivotInsteadOfABlend)
{
    nav.set_turn_params(0.9f, true);
    // North 20 m, then back south-east: a 135° corner, beyond 60°.
    ASSERT_TRUE(nav.set_desired_location(at_m(20.0f, 0.0f), at_m(10.0f, 10.0f)));
    EXPECT_FALSE(nav.pivot_active()) << "heading straight at the first point";
    // The same corner on a car blends (no pivot possible).
    VT_PosControl psc2(atc);
    VT_WPNav_OA car(atc, psc2);
    ASSERT_TRUE(car.init(2.0f));
    car.set_turn_params(0.9f, false);
    ASSERT_TRUE(car.set_desired_location(at_m(20.0f, 0.0f), at_m(10.0f, 10.0f)));
    // A skid heading east with the point north: pivots at once.
    VT_PosControl psc3(atc);
    VT_WPNav_OA skid(atc, psc3);
    ASSERT_TRUE(skid.init(2.0f));
    skid.set_turn_params(0.0f, true);
    place(0.0f, 0.0f, 0.0f, 1.5708f);
    ASSERT_TRUE(skid.set_desired_location(at_m(20.0f, 0.0f)));
    EXPECT_TRUE(skid.pivot_active());
    skid.update(DT);
    EXPECT_EQ(skid.get_speed(), 0.0f) << "still while pivoting";
    EXPECT_NEAR(skid.get_turn_rate_rads(), -60.0f * 0.017453292f, 1e-3f) << "left at WP_PIVOT_RATE";
}

} // namespace

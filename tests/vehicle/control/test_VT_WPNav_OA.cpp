// The navigator with object avoidance: what it does with each answer of the
// path planner (no planner, not required, processing, error, a detour from
// either planner, and the detour ending), with the planner's thread run by
// hand on a fake clock and an exclusion square 24-36 m north of the start
// across the straight line to the destination 60 m north.
#include "core/common/HK_LocationContext.hpp"
#include "tests/hal/HalFakes.hpp"
#include "tests/vehicle/pathplanner/OATestFakes.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/control/VT_PosControl.hpp"
#include "vehicle/control/VT_WPNav_OA.hpp"
#include "vehicle/pathplanner/HK_OAPathPlanner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace oa_test;

namespace {

constexpr float DT = 0.02f;

struct OriginContext final : HK_LocationContext {
    Location origin{ORIGIN_LAT, ORIGIN_LNG, 0, Location::AltFrame::ABSOLUTE};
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

class WPNavOA : public ::testing::Test {
protected:
    void SetUp() override
    {
        Location::set_context(&context);
        hal_test::set_time_us(10000000);
        services.fence_view.add_exclusion({{24, -6}, {36, -6}, {36, 6}, {24, 6}});
        place(0.0f, 0.0f);
        ASSERT_TRUE(nav.init(2.0f));
    }
    void TearDown() override { Location::set_context(nullptr); }

    void make_planner(int8_t type)
    {
        planner.reset(new HK_OAPathPlanner(services));
        planner->_type.set(type);
        planner->init();
    }
    // The vehicle at rest north_m, east_m from the start, facing north.
    void place(float north_m, float east_m)
    {
        in.soft_armed = true;
        in.have_location = true;
        in.location = location_m(north_m, east_m);
        in.have_position = true;
        in.pos_north_m = north_m;
        in.pos_east_m = east_m;
        in.have_velocity = true;
        in.vel_north_m_s = 0.0f;
        in.vel_east_m_s = 0.0f;
        in.yaw_rad = 0.0f;
        atc.set_inputs(in);
    }
    // Navigation at 50 Hz for ms milliseconds, both clocks advancing.
    void run_ms(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 20) {
            nav.update(DT);
            hal_test::set_time_us(hal_test::now_us() + 20000ULL);
            services.now += 20;
        }
    }
    static double north_of(const Location &l)
    {
        double n, e;
        to_m(l, n, e);
        return n;
    }

    OriginContext context;
    FakeServices services;
    std::unique_ptr<HK_OAPathPlanner> planner;
    VT_AttitudeControl atc;
    VT_PosControl psc{atc};
    VT_WPNav_OA nav{atc, psc};
    VT_AttitudeControl::Inputs in;
    const Location goal = location_m(60, 0);
};

} // namespace

// Without a planner, or with one that finds nothing in the way, the
// navigator drives its own leg.
TEST_F(WPNavOA, NoPlannerOrNotRequiredDrivesTheLeg)
{
    for (int8_t type : {-1, 0}) {
        SCOPED_TRACE(int(type));
        if (type >= 0) {
            make_planner(type);
        }
        ASSERT_TRUE(nav.set_desired_location(goal));
        run_ms(500);
        EXPECT_FALSE(nav.oa_active());
        EXPECT_NEAR(north_of(nav.get_oa_destination()), 60.0, 0.05);
        EXPECT_GT(nav.get_speed(), 0.0f) << "driving off towards the goal";
        planner.reset();
    }
}

// While the planner works on a new pair the vehicle holds still; with no
// result 3 s on it is an error, and the vehicle still holds.
TEST_F(WPNavOA, ProcessingAndErrorHoldStill)
{
    make_planner(2);
    ASSERT_TRUE(nav.set_desired_location(goal));
    run_ms(1000);
    EXPECT_FLOAT_EQ(nav.get_speed(), 0.0f) << "processing";
    run_ms(2500);
    EXPECT_FLOAT_EQ(nav.get_speed(), 0.0f) << "error";
    EXPECT_FALSE(nav.oa_active());
    EXPECT_FALSE(nav.reached_destination());
}

// A detour: the navigator drives to the planner's point short of the
// square (the mission's destination is kept), and is not "reached" there;
// when the planner then says no detour is needed, the leg goes back to the
// mission's destination.
TEST_F(WPNavOA, DetourDrivesToThePlannersPointThenBackToTheLeg)
{
    make_planner(2);
    ASSERT_TRUE(nav.set_desired_location(goal));
    run_ms(100);
    (void)planner->run_once();
    run_ms(100);
    ASSERT_TRUE(nav.oa_active());
    // OA_MARGIN_MAX 5 m: the square's corner point moved out along the
    // diagonal by 2.5 * sqrt(2) m.
    EXPECT_NEAR(north_of(nav.get_oa_destination()), 24.0 - 2.5 * std::sqrt(2.0), 0.05);
    EXPECT_NEAR(north_of(nav.get_destination()), north_of(nav.get_oa_destination()), 0.05);
    EXPECT_GT(nav.get_speed(), 0.0f);
    place(float(north_of(nav.get_oa_destination())), -8.5f);
    run_ms(100);
    EXPECT_FALSE(nav.reached_destination()) << "a detour point is not the destination";

    // The square is gone: no detour needed, the leg's own destination.
    services.fence_view = FakeFence();
    services.now += 1000;
    run_ms(100);
    (void)planner->run_once();
    run_ms(100);
    EXPECT_FALSE(nav.oa_active());
    EXPECT_NEAR(north_of(nav.get_destination()), 60.0, 0.05);
    EXPECT_NEAR(north_of(nav.get_oa_destination()), 60.0, 0.05);
}

// BendyRuler's answer is followed the same way (its points come fast).
TEST_F(WPNavOA, BendyRulerDetourIsFollowed)
{
    make_planner(1);
    services.fence_view.add_exclusion_circle(8, 0, 3.0f);
    ASSERT_TRUE(nav.set_desired_location(goal));
    run_ms(100);
    (void)planner->run_once();
    run_ms(100);
    ASSERT_TRUE(nav.oa_active());
    double n, e;
    to_m(nav.get_oa_destination(), n, e);
    EXPECT_GT(std::fabs(e), 1.0) << "the probe's point lies off the blocked line";
    // Facing north with the point abeam: turning towards its side (the
    // lateral acceleration, positive to the right, takes the sign of east).
    EXPECT_GT(nav.get_lat_accel() * float(e), 0.0f);
}

// BendyRuler: the probe fan, the look-ahead, the bearing hysteresis and the
// clearance of each fence kind and of the obstacle database. Expected
// distances and bearings come from the test's own geometry.
#include "vehicle/pathplanner/HK_OABendyRuler.hpp"
#include "vehicle/pathplanner/HK_OADatabase.hpp"
#include "vehicle/pathplanner/LogStructure_OA.hpp"

#include "tests/vehicle/pathplanner/OATestFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace oa_test;
using BendyType = HK_OABendyRuler::OABendyType;

namespace {

struct BendyFixture {
    FakeServices services;
    HK_OADatabase db{services};
    HK_OABendyRuler br{services, services.fence_view, &db};
    Location origin_new, dest_new;
    BendyType type = BendyType::OA_BENDY_DISABLED;

    BendyFixture()
    {
        db.init();
        br.set_margin_goal(5.0f);
        br.fill_context(services.context);
    }
    bool run(const Location &current, const Location &dest, bool proximity_only = false)
    {
        return br.update(services.context, current, dest, services.ground_velocity, origin_new,
                         dest_new, type, proximity_only);
    }
};

double dist_m(const Location &a, const Location &b)
{
    double an, ae, bn, be;
    to_m(a, an, ae);
    to_m(b, bn, be);
    return std::hypot(an - bn, ae - be);
}

std::vector<PointM> square(double cn, double ce, double half)
{
    return {{cn - half, ce - half},
            {cn + half, ce - half},
            {cn + half, ce + half},
            {cn - half, ce + half}};
}

} // namespace

// Nothing around: the straight probe qualifies, no detour; the look-ahead
// starts at half of OA_BR_LOOKAHEAD and grows 10 % per run up to it.
TEST(OABendyRuler, ClearWayNoDetourAndLookaheadGrows)
{
    BendyFixture f;
    const double expected[] = {7.5 * 1.1, 7.5 * 1.21, 7.5 * 1.331};
    for (double e : expected) {
        EXPECT_FALSE(f.run(location_m(0, 0), location_m(100, 0)));
        EXPECT_NEAR(f.br.current_lookahead_m(), e, 1e-3);
    }
    for (int i = 0; i < 20; i++) {
        (void)f.run(location_m(0, 0), location_m(100, 0));
    }
    EXPECT_FLOAT_EQ(f.br.current_lookahead_m(), 15.0f);
    EXPECT_EQ(f.type, BendyType::OA_BENDY_HORIZONTAL);
    EXPECT_EQ(f.origin_new.lat, location_m(0, 0).lat);
}

// A destination 5 m away with a 15 m look-ahead: step 1 is 7 m (distance
// + 2), the new destination is capped at the destination's 5 m.
TEST(OABendyRuler, NearDestinationCapsTheNewDestination)
{
    BendyFixture f;
    EXPECT_FALSE(f.run(location_m(0, 0), location_m(5, 0)));
    EXPECT_NEAR(dist_m(location_m(0, 0), f.dest_new), 5.0, 0.02);
}

// OA_BR_LOOKAHEAD below 1 m is raised to 1 m, and reads 1 afterwards.
TEST(OABendyRuler, LookaheadRaisedToOneMetre)
{
    const float cases[][2] = {
        {0.5f, 1.0f}, {0.0f, 1.0f}, {-3.0f, 1.0f}, {1.0f, 1.0f}, {4.0f, 4.0f}};
    for (const auto &c : cases) {
        BendyFixture f;
        f.br._lookahead.set(c[0]);
        f.br.fill_context(f.services.context);
        EXPECT_FLOAT_EQ(f.br._lookahead.get(), c[1]) << c[0];
        EXPECT_FLOAT_EQ(f.services.context.br_lookahead_m, c[1]) << c[0];
    }
}

// An exclusion square dead ahead: the straight probe fails, the first
// bearing to either side that clears the grown square wins, and the OABR
// record says the detour is active with the bearing actually chosen.
TEST(OABendyRuler, DetoursRoundAnExclusionSquareAhead)
{
    BendyFixture f;
    f.services.fence_view.add_exclusion(square(20, 0, 6));
    EXPECT_TRUE(f.run(location_m(0, 0), location_m(60, 0)));
    double n, e;
    to_m(f.dest_new, n, e);
    const double bearing_deg = std::atan2(e, n) * 180.0 / M_PI;
    EXPECT_GT(std::fabs(bearing_deg), 20.0);
    // The straight segment to the new destination keeps its clearance.
    EXPECT_GT(f.br.calc_avoidance_margin(f.services.context, location_m(0, 0), f.dest_new, false),
              5.0f);
    const std::vector<log_OABendyRuler> oabr =
        f.services.records_of<log_OABendyRuler>(LOG_OA_BENDYRULER_MSG);
    ASSERT_FALSE(oabr.empty());
    EXPECT_EQ(oabr.back().active, 1);
    EXPECT_NEAR(double(oabr.back().target_yaw), std::fmod(bearing_deg + 360.0, 360.0), 1.0);
}

// Everything very negative (inside a large exclusion circle): no bearing
// qualifies, the length is the step plus the (negative) best margin,
// floored at 0: the vehicle holds.
TEST(OABendyRuler, HoldsWhenEveryMarginIsVeryNegative)
{
    BendyFixture f;
    f.services.fence_view.add_exclusion_circle(0, 0, 200.0f);
    EXPECT_TRUE(f.run(location_m(0, 0), location_m(60, 0)));
    EXPECT_LT(dist_m(location_m(0, 0), f.dest_new), 0.02);
}

// Clearance of one segment, each fence kind alone, FENCE_MARGIN 2 m:
// values worked out by hand.
TEST(OABendyRuler, AvoidanceMarginForEachFenceKind)
{
    struct Case {
        const char *name;
        void (*setup)(FakeServices &);
        PointM a, b;
        float expected_m;
    };
    const Case cases[] = {
        {"circle fence 300 m: 300 - 2 - 40",
         [](FakeServices &s) { s.context.fence_types = HK_OAContext::FENCE_CIRCLE; },
         {0, 0},
         {40, 0},
         258.0f},
        {"inclusion square +-50: 50 - 10 - 2",
         [](FakeServices &s) { s.fence_view.add_inclusion(square(0, 0, 50)); },
         {0, 0},
         {40, 0},
         8.0f},
        {"exclusion square at 30 north, 6 m half: 24 - 10 - 2",
         [](FakeServices &s) { s.fence_view.add_exclusion(square(30, 0, 6)); },
         {0, 0},
         {10, 0},
         12.0f},
        {"inclusion circle 100 m: 100 - 2 - 40",
         [](FakeServices &s) { s.fence_view.add_inclusion_circle(0, 0, 100.0f); },
         {0, 0},
         {40, 0},
         58.0f},
        {"exclusion circle 5 m at 30 north: 20 - 2 - 5",
         [](FakeServices &s) { s.fence_view.add_exclusion_circle(30, 0, 5.0f); },
         {0, 0},
         {10, 0},
         13.0f},
        {"crossing an exclusion square at 24 m: -(40 - 24) - 2",
         [](FakeServices &s) { s.fence_view.add_exclusion(square(30, 0, 6)); },
         {0, 0},
         {40, 0},
         -18.0f},
    };
    for (const Case &c : cases) {
        BendyFixture f;
        c.setup(f.services);
        const float m = f.br.calc_avoidance_margin(f.services.context, location_m(c.a.n, c.a.e),
                                                   location_m(c.b.n, c.b.e), false);
        EXPECT_NEAR(m, c.expected_m, 0.05f) << c.name;
    }
}

// Database items: the segment's distance minus the item radius; with the
// proximity-only flag the fences are not looked at.
TEST(OABendyRuler, DatabaseMarginAndProximityOnly)
{
    BendyFixture f;
    f.services.fence_view.add_exclusion(square(30, 0, 6));
    ASSERT_TRUE(f.db.queue_push(Vector3<float>(5.0f, 4.0f, 0.0f), f.services.now, 1.5f));
    f.db.update();
    ASSERT_EQ(f.db.database_count(), 1u);
    // Segment (0,0)-(10,0); item 4 m east of it, radius 1.5: 2.5 m.
    EXPECT_NEAR(
        f.br.calc_avoidance_margin(f.services.context, location_m(0, 0), location_m(10, 0), true),
        2.5f, 0.02f);
    // With the fences: the square 14 m ahead less 2 m margin is 12 m, so
    // the item still decides.
    EXPECT_NEAR(
        f.br.calc_avoidance_margin(f.services.context, location_m(0, 0), location_m(10, 0), false),
        2.5f, 0.02f);
    // Proximity only, nothing in the way: no detour, even with the square.
    f.db._database_expiry_seconds.set(1);
    f.services.now += 1500;
    f.db.update();
    EXPECT_FALSE(f.run(location_m(0, 0), location_m(60, 0), true));
}

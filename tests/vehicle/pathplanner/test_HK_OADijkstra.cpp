// Dijkstra over the visibility graph: fence points, the shortest path and
// its hand-out, every error and its repeat limit. Expected points and
// lengths come from hand geometry, computed here in double precision.
#include "vehicle/pathplanner/HK_OADijkstra.hpp"
#include "vehicle/pathplanner/LogStructure_OA.hpp"

#include "tests/vehicle/pathplanner/OATestFakes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace oa_test;
using State = HK_OADijkstra::UpdateState;
using Error = HK_OADijkstra::Error;

namespace {

struct DijkstraFixture {
    FakeServices services;
    HK_OADijkstra dj{services, services.fence_view};
    Location origin_new, dest_new, next_new;
    bool clear = false;

    DijkstraFixture() { dj.set_margin(2.0f); }

    State run(const Location &current, const Location &dest, Location next = Location())
    {
        return dj.update(services.context, current, dest, next, origin_new, dest_new, next_new,
                         clear);
    }
    // Path length in m through every path point.
    double path_length_m() const
    {
        double total = 0.0;
        Vector2<float> prev, p;
        for (uint8_t i = 0; i < dj.path_length(); i++) {
            EXPECT_TRUE(dj.get_shortest_path_point(i, p));
            if (i > 0) {
                total += std::hypot(double(p.x - prev.x), double(p.y - prev.y)) / 100.0;
            }
            prev = p;
        }
        return total;
    }
};

std::vector<PointM> square(double cn, double ce, double half)
{
    return {{cn - half, ce - half},
            {cn + half, ce - half},
            {cn + half, ce + half},
            {cn - half, ce + half}};
}

} // namespace

// A 12 m exclusion square 30 m north between the vehicle and its
// destination, margin 2 m: the route bends round two corners grown by the
// margin along their diagonals, (24 - sqrt2, -6 - sqrt2) and
// (36 + sqrt2, -6 - sqrt2) or their mirror images east.
TEST(OADijkstra, RoutesRoundAnExclusionSquareThroughItsGrownCorners)
{
    DijkstraFixture f;
    f.services.fence_view.add_exclusion(square(30, 0, 6));
    ASSERT_EQ(f.run(location_m(0, 0), location_m(60, 0)), State::SUCCESS);
    EXPECT_EQ(f.dj.total_numpoints(), 4u);
    ASSERT_EQ(f.dj.path_length(), 4u);
    const double d = std::sqrt(2.0);
    const double expected = 2.0 * std::hypot(24.0 - d, 6.0 + d) + (12.0 + 2.0 * d);
    EXPECT_NEAR(f.path_length_m(), expected, 0.02);

    double n = 0, e = 0;
    to_m(f.dest_new, n, e);
    EXPECT_NEAR(n, 24.0 - d, 0.02);
    EXPECT_NEAR(std::fabs(e), 6.0 + d, 0.02);
    const double side = e;
    to_m(f.next_new, n, e);
    EXPECT_NEAR(n, 36.0 + d, 0.02);
    EXPECT_NEAR(e, side, 0.02);
    EXPECT_FALSE(f.clear);
}

// The six hexagon points of an exclusion circle lie at (r + margin) /
// cos 30°; from 30 m south the shortest route touches only the one abeam
// the centre: 2 * hypot(30, 8 / cos 30°).
TEST(OADijkstra, ExclusionCircleHexagonAndItsPointsHandedOutInTurn)
{
    DijkstraFixture f;
    f.services.fence_view.add_exclusion_circle(30, 0, 6.0f);
    const Location dest = location_m(60, 0);
    ASSERT_EQ(f.run(location_m(0, 0), dest), State::SUCCESS);
    ASSERT_EQ(f.dj.total_numpoints(), 6u);
    const double r_cm = 800.0 / std::cos(M_PI / 6.0);
    for (uint16_t k = 0; k < 6; k++) {
        Vector2<float> p;
        ASSERT_TRUE(f.dj.get_point(k, p));
        const double a = (30.0 + 60.0 * k) * M_PI / 180.0;
        EXPECT_NEAR(p.x, 3000.0 + r_cm * std::cos(a), 0.5) << k;
        EXPECT_NEAR(p.y, r_cm * std::sin(a), 0.5) << k;
    }
    ASSERT_EQ(f.dj.path_length(), 3u);
    EXPECT_NEAR(f.path_length_m(), 2.0 * std::hypot(30.0, r_cm / 100.0), 0.02);

    // The point abeam the centre, then, once within 2 m of it, the
    // destination's own leg again (not required).
    double n = 0, e = 0;
    to_m(f.dest_new, n, e);
    EXPECT_NEAR(n, 30.0, 0.02);
    EXPECT_NEAR(std::fabs(e), r_cm / 100.0, 0.02);
    const Location near_point = location_m(n - 1.5, e);
    EXPECT_EQ(f.run(near_point, dest), State::SUCCESS);
    EXPECT_EQ(f.run(near_point, dest), State::NOT_REQUIRED);

    const std::vector<log_OADijkstra> oadj =
        f.services.records_of<log_OADijkstra>(LOG_OA_DIJKSTRA_MSG);
    ASSERT_EQ(oadj.size(), 3u);
    EXPECT_EQ(oadj[0].state, 2);
    EXPECT_EQ(oadj[0].curr_point, 1);
    EXPECT_EQ(oadj[0].tot_points, 3);
    EXPECT_EQ(oadj[1].curr_point, 2);
    EXPECT_EQ(oadj[2].state, 0);
}

// With a 5 m margin round a 6 m circle the hexagon points are 12.7 m out;
// the chord between the points at 150° and 30° passes 6.35 m from the
// centre, inside the margin, and is no edge; the hexagon's sides (11 m
// out) are. The route round the circle keeps its margin.
TEST(OADijkstra, ExclusionCircleChordsKeepTheMargin)
{
    DijkstraFixture f;
    f.dj.set_margin(5.0f);
    f.services.fence_view.add_exclusion_circle(30, 0, 6.0f);
    ASSERT_EQ(f.run(location_m(0, 0), location_m(60, 0)), State::SUCCESS);
    Vector2<float> p30, p90, p150;
    ASSERT_TRUE(f.dj.get_point(0, p30));
    ASSERT_TRUE(f.dj.get_point(1, p90));
    ASSERT_TRUE(f.dj.get_point(2, p150));
    EXPECT_TRUE(f.dj.intersects_fence(p150, p30));
    EXPECT_FALSE(f.dj.intersects_fence(p150, p90));
    Vector2<float> p;
    for (uint8_t i = 0; i + 1 < f.dj.path_length(); i++) {
        Vector2<float> q;
        ASSERT_TRUE(f.dj.get_shortest_path_point(i, p));
        ASSERT_TRUE(f.dj.get_shortest_path_point(uint8_t(i + 1), q));
        const Vector2<float> centre(3000.0f, 0.0f);
        EXPECT_GT(Vector2<float>::closest_distance_between_line_and_point(p, q, centre), 1099.0f)
            << "leg " << int(i);
    }
}

// A point is taken once the vehicle has crossed the line through it square
// to the track, even when it passed more than 2 m aside.
TEST(OADijkstra, PointTakenOncePastItsFinishLine)
{
    DijkstraFixture f;
    f.services.fence_view.add_exclusion(square(30, 0, 6));
    const Location dest = location_m(60, 0);
    ASSERT_EQ(f.run(location_m(0, 0), dest), State::SUCCESS);
    double n = 0, e = 0;
    to_m(f.dest_new, n, e);
    // 3 m beyond the point along the track, 2.5 m to the side.
    const Location past = location_m(n + 3.0, e * 1.3);
    ASSERT_EQ(f.run(past, dest), State::SUCCESS);
    EXPECT_EQ(f.services.records_of<log_OADijkstra>(LOG_OA_DIJKSTRA_MSG).back().curr_point, 2);
}

// A convex inclusion polygon needs no points whatever its orientation and
// winding: no corner points back past a right angle. (A raw atan2
// difference kept the tip of a diamond pointing due north.)
TEST(OADijkstra, ConvexInclusionCornersYieldNoPointsAtAnyRotation)
{
    struct Shape {
        const char *name;
        std::vector<PointM> v;
    };
    const Shape shapes[] = {
        {"square 100 m", {{-50, -50}, {50, -50}, {50, 50}, {-50, 50}}},
        {"diamond", {{50, 0}, {0, 30}, {-50, 0}, {0, -30}}},
    };
    for (const Shape &s : shapes) {
        for (int winding = 0; winding < 2; winding++) {
            for (int deg = 0; deg < 360; deg += 15) {
                std::vector<PointM> v;
                const double a = deg * M_PI / 180.0;
                for (const PointM &p : s.v) {
                    v.push_back({p.n * std::cos(a) - p.e * std::sin(a),
                                 p.n * std::sin(a) + p.e * std::cos(a)});
                }
                if (winding == 1) {
                    v = std::vector<PointM>(v.rbegin(), v.rend());
                }
                DijkstraFixture f;
                f.dj.set_margin(5.0f);
                f.services.fence_view.add_inclusion(v);
                // Both ends well inside: the straight line is clear.
                EXPECT_EQ(f.run(location_m(-5, 0), location_m(5, 0)), State::NOT_REQUIRED)
                    << s.name << " " << deg << " winding " << winding;
                EXPECT_EQ(f.dj.total_numpoints(), 0u)
                    << s.name << " " << deg << " winding " << winding;
            }
        }
    }
}

// An L-shaped inclusion polygon has one reflex corner, at (10, 10); its
// point lies on the inward diagonal, margin 2 m: (10 - sqrt2, 10 - sqrt2).
TEST(OADijkstra, ReflexInclusionCornerGivesOnePointInside)
{
    const std::vector<PointM> l_shape = {{0, 0}, {0, 20}, {10, 20}, {10, 10}, {20, 10}, {20, 0}};
    for (int winding = 0; winding < 2; winding++) {
        DijkstraFixture f;
        const std::vector<PointM> v =
            winding == 0 ? l_shape : std::vector<PointM>(l_shape.rbegin(), l_shape.rend());
        f.services.fence_view.add_inclusion(v);
        // Round the corner: from the north arm to the east arm.
        ASSERT_EQ(f.run(location_m(18, 5), location_m(5, 18)), State::SUCCESS) << winding;
        ASSERT_EQ(f.dj.total_numpoints(), 1u) << winding;
        Vector2<float> p;
        ASSERT_TRUE(f.dj.get_point(0, p));
        EXPECT_NEAR(p.x, 1000.0 - 100.0 * std::sqrt(2.0), 0.5) << winding;
        EXPECT_NEAR(p.y, 1000.0 - 100.0 * std::sqrt(2.0), 0.5) << winding;
    }
}

// Segment tests against each shape, in cm. Fences: inclusion square of
// +-100 m, inclusion circle of 120 m at the origin, exclusion square 12 m
// at 30 m north, exclusion circle of 5 m at 50 m south.
TEST(OADijkstra, IntersectsFenceForEachShape)
{
    DijkstraFixture f;
    f.services.fence_view.add_inclusion(square(0, 0, 100));
    f.services.fence_view.add_inclusion_circle(0, 0, 120.0f);
    f.services.fence_view.add_exclusion(square(30, 0, 6));
    f.services.fence_view.add_exclusion_circle(-50, 0, 5.0f);
    struct Case {
        PointM a, b;
        bool expected;
        const char *why;
    };
    const Case cases[] = {
        {{0, 0}, {10, 0}, false, "clear"},
        {{0, 0}, {60, 0}, true, "through the exclusion square"},
        {{0, 0}, {0, 110}, true, "across the inclusion square's edge"},
        {{0, 0}, {90, 90}, true, "end outside the inclusion circle"},
        {{0, 0}, {-60, 0}, true, "through the exclusion circle"},
        {{-40, 5.5}, {-60, 5.5}, false, "5.5 m from a 5 m circle"},
        {{-40, 4.9}, {-60, 4.9}, true, "4.9 m from a 5 m circle"},
        {{20, 7}, {40, 7}, false, "beside the exclusion square"},
    };
    for (const Case &c : cases) {
        const Vector2<float> a(float(c.a.n * 100), float(c.a.e * 100));
        const Vector2<float> b(float(c.b.n * 100), float(c.b.e * 100));
        EXPECT_EQ(f.dj.intersects_fence(a, b), c.expected) << c.why;
    }
}

// Each error: its code in OADJ (state 1) and its text. Errors that last
// are reported again once more than 5 s have passed, never sooner, and
// every run fails with the error's own code (not 0).
TEST(OADijkstra, ErrorsAreLoggedEveryRunAndReportedEveryFiveSeconds)
{
    struct Case {
        const char *name;
        Error expected;
        const char *text;
        void (*setup)(FakeServices &);
        PointM dest;
    };
    const Case cases[] = {
        {"duplicate vertex",
         Error::OVERLAPPING_POLYGON_POINTS,
         "Dijkstra: overlapping polygon points",
         [](FakeServices &s) {
             s.fence_view.add_exclusion({{24, -6}, {36, -6}, {36, -6}, {36, 6}, {24, 6}});
         },
         {60, 0}},
        {"destination inside the zone",
         Error::COULD_NOT_FIND_PATH,
         "Dijkstra: could not find path",
         [](FakeServices &s) { s.fence_view.add_exclusion(square(30, 0, 6)); },
         {30, 0}},
        {"no origin",
         Error::NO_POSITION_ESTIMATE,
         "Dijkstra: no position estimate",
         [](FakeServices &s) {
             s.fence_view.add_exclusion(square(30, 0, 6));
             s.context.have_origin = false;
         },
         {60, 0}},
        {"nothing loaded",
         Error::FENCE_DISABLED,
         "Dijkstra: fence disabled",
         [](FakeServices &s) {
             s.fence_view.add_exclusion(square(30, 0, 6));
             s.fence_view.load_ms = 0;
         },
         {60, 0}},
    };
    for (const Case &c : cases) {
        DijkstraFixture f;
        c.setup(f.services);
        std::vector<uint32_t> text_times;
        for (int run = 0; run <= 12; run++) {
            EXPECT_EQ(f.run(location_m(0, 0), location_m(c.dest.n, c.dest.e)), State::ERROR)
                << c.name << " run " << run;
            EXPECT_EQ(f.dj.last_error(), c.expected) << c.name;
            f.services.now += 1000;
        }
        const std::vector<log_OADijkstra> oadj =
            f.services.records_of<log_OADijkstra>(LOG_OA_DIJKSTRA_MSG);
        ASSERT_EQ(oadj.size(), 13u) << c.name;
        for (const log_OADijkstra &r : oadj) {
            EXPECT_EQ(r.state, 1) << c.name;
            EXPECT_EQ(r.error_id, uint8_t(c.expected)) << c.name;
        }
        // Runs at 0 .. 12 s: reported at 0, 6 and 12 s.
        ASSERT_EQ(f.services.count_text(c.text), 3) << c.name;
        EXPECT_EQ(f.services.texts[1].at_ms - f.services.texts[0].at_ms, 6000u) << c.name;
        EXPECT_EQ(f.services.texts[0].severity, 2) << c.name;
    }
}

// A fault that clears (the duplicate vertex removed at the next load)
// plans normally at once.
TEST(OADijkstra, FailedBuildRecoversWhenTheFenceIsReloaded)
{
    DijkstraFixture f;
    f.services.fence_view.add_exclusion({{24, -6}, {36, -6}, {36, -6}, {36, 6}, {24, 6}});
    EXPECT_EQ(f.run(location_m(0, 0), location_m(60, 0)), State::ERROR);
    f.services.fence_view.exclusion.clear();
    f.services.fence_view.add_exclusion(square(30, 0, 6));
    f.services.fence_view.load_ms += 500;
    EXPECT_EQ(f.run(location_m(0, 0), location_m(60, 0)), State::SUCCESS);
}

// Node numbers are 8 bits with 255 meaning none: 253 fence points are the
// most a graph can take; one more is refused with error 6.
TEST(OADijkstra, TooManyFencePointsRefusedAbove253)
{
    struct Case {
        int vertices;
        bool refused;
    };
    const Case cases[] = {{253, false}, {254, true}};
    for (const Case &c : cases) {
        DijkstraFixture f;
        // A regular polygon far to the east: every convex corner is a point.
        std::vector<PointM> v;
        for (int k = 0; k < c.vertices; k++) {
            const double a = 2.0 * M_PI * k / c.vertices;
            v.push_back({300.0 * std::cos(a), 1000.0 + 300.0 * std::sin(a)});
        }
        f.services.fence_view.add_exclusion(v);
        const State s = f.run(location_m(0, 0), location_m(60, 0));
        EXPECT_EQ(f.dj.total_numpoints(), uint16_t(c.vertices)) << c.vertices;
        if (c.refused) {
            EXPECT_EQ(s, State::ERROR);
            EXPECT_EQ(f.dj.last_error(), Error::TOO_MANY_FENCE_POINTS);
            EXPECT_EQ(f.services.count_text("Dijkstra: too many fence points"), 1);
        } else {
            EXPECT_EQ(s, State::NOT_REQUIRED) << "the straight line is clear";
            EXPECT_EQ(f.dj.last_error(), Error::NONE);
        }
    }
}

// Without fences to plan around, nothing is required and the next leg is
// clear; at the destination nothing is required and it is not.
TEST(OADijkstra, NotRequiredWithoutFencesOrAtTheDestination)
{
    DijkstraFixture f;
    EXPECT_EQ(f.run(location_m(0, 0), location_m(60, 0)), State::NOT_REQUIRED);
    EXPECT_TRUE(f.clear);
    f.services.fence_view.add_exclusion(square(30, 0, 6));
    f.services.context.fence_types = HK_OAContext::FENCE_CIRCLE;
    EXPECT_EQ(f.run(location_m(0, 0), location_m(60, 0)), State::NOT_REQUIRED);
    f.services.context.fence_types = HK_OAContext::FENCE_POLYGON;
    EXPECT_EQ(f.run(location_m(60, 0), location_m(60, 0)), State::NOT_REQUIRED);
    EXPECT_FALSE(f.clear);
}

// OA_OPTIONS bit 1: one OAVG record per run, numbered, until every point
// of this graph version is logged.
TEST(OADijkstra, VisibilityGraphLoggedOnePointPerRun)
{
    DijkstraFixture f;
    f.services.context.options = 3;
    f.services.fence_view.add_exclusion(square(30, 0, 6));
    for (int run = 0; run < 6; run++) {
        (void)f.run(location_m(0, 0), location_m(60, 0));
    }
    const std::vector<log_OAVisGraph> oavg =
        f.services.records_of<log_OAVisGraph>(LOG_OA_VISGRAPH_MSG);
    ASSERT_EQ(oavg.size(), 4u);
    for (uint8_t i = 0; i < 4; i++) {
        EXPECT_EQ(oavg[i].version, 1);
        EXPECT_EQ(oavg[i].point_num, i);
    }
}

TEST(OADijkstra, ErrorTexts)
{
    const struct {
        uint8_t code;
        const char *text;
    } cases[] = {
        {0, "no error"},
        {1, "out of memory"},
        {2, "overlapping polygon points"},
        {3, "failed to build inner polygon"},
        {4, "overlapping polygon lines"},
        {5, "fence disabled"},
        {6, "too many fence points"},
        {7, "no position estimate"},
        {8, "could not find path"},
        {9, "unknown error"},
        {255, "unknown error"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(HK_OADijkstra::error_text(c.code), c.text) << int(c.code);
    }
}

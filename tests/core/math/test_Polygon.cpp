#include "core/math/HK_Polygon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using V2 = Vector2<float>;
using V2i = Vector2<int32_t>;

const V2 SQUARE_OPEN[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const V2 SQUARE_CLOSED[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};

TEST(Polygon, Completeness)
{
    EXPECT_TRUE(Polygon_complete(SQUARE_CLOSED, 5));
    EXPECT_FALSE(Polygon_complete(SQUARE_OPEN, 4));
    const V2 three[] = {{0, 0}, {10, 0}, {0, 0}};
    EXPECT_FALSE(Polygon_complete(three, 3)); // needs more than 3 entries
    const V2i closed_int[] = {{0, 0}, {5, 0}, {5, 5}, {0, 0}};
    EXPECT_TRUE(Polygon_complete(closed_int, 4));
}

TEST(Polygon, OutsideClosedAndOpenAgree)
{
    struct Case {
        V2 p;
        bool outside;
    };
    const Case cases[] = {
        {{5, 5}, false}, {{-1, 5}, true},       {{11, 5}, true}, {{5, -1}, true},
        {{5, 11}, true}, {{0.5f, 9.5f}, false}, {{5, 0}, false}, // on the bottom edge's level:
                                                                 // inside (half-open)
        {{5, 10}, true},                                         // on the top edge's level: outside
        {{10, 5}, true}, {{0, 5}, false}, // the right edge is excluded, the left included
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Polygon_outside(c.p, SQUARE_OPEN, 4), c.outside) << c.p.x << "," << c.p.y;
        EXPECT_EQ(Polygon_outside(c.p, SQUARE_CLOSED, 5), c.outside) << c.p.x << "," << c.p.y;
    }
    EXPECT_TRUE(Polygon_outside(V2(0, 0), SQUARE_OPEN, 0));
}

TEST(Polygon, ConcaveAndIntegerForms)
{
    // A U shape: the notch between the arms is outside.
    const V2 u_shape[] = {{0, 0},   {30, 0},  {30, 30}, {20, 30},
                          {20, 10}, {10, 10}, {10, 30}, {0, 30}};
    struct Case {
        V2 p;
        bool outside;
    };
    const Case cases[] = {{{5, 20}, false}, {{15, 20}, true}, {{25, 20}, false}, {{15, 5}, false}};
    for (const Case &c : cases) {
        EXPECT_EQ(Polygon_outside(c.p, u_shape, 8), c.outside);
        // The same in latitude/longitude units, far from zero.
        std::vector<V2i> ll;
        for (const V2 &v : u_shape) {
            ll.emplace_back(int32_t(-353000000 + v.x * 1000), int32_t(1790000000 + v.y * 1000));
        }
        const V2i p(int32_t(-353000000 + c.p.x * 1000), int32_t(1790000000 + c.p.y * 1000));
        EXPECT_EQ(Polygon_outside(p, ll.data(), uint32_t(ll.size())), c.outside);
    }
    // Latitude/longitude extremes need 64-bit products.
    const V2i world[] = {{-900000000, -1800000000},
                         {900000000, -1800000000},
                         {900000000, 1800000000},
                         {-900000000, 1800000000}};
    EXPECT_FALSE(Polygon_outside(V2i(1, 1), world, 4));
    EXPECT_TRUE(Polygon_outside(V2i(1, 1800000001), world, 4));
}

// A polygon of many vertices (a circle) must be handled whole: an 8-bit
// vertex index would wrap at 256 and miss most of it.
TEST(Polygon, MoreThan255Vertices)
{
    const uint32_t sizes[] = {255, 256, 300, 1000};
    for (uint32_t n : sizes) {
        std::vector<V2> circle;
        for (uint32_t i = 0; i < n; i++) {
            const float a = HK_2PI * float(i) / float(n);
            circle.emplace_back(100 * cosf(a), 100 * sinf(a));
        }
        EXPECT_FALSE(Polygon_outside(V2(0, 0), circle.data(), n)) << n;
        EXPECT_FALSE(Polygon_outside(V2(-99, 1), circle.data(), n)) << n;
        EXPECT_TRUE(Polygon_outside(V2(-101, 1), circle.data(), n)) << n;
        V2 hit;
        EXPECT_TRUE(Polygon_intersects(circle.data(), n, V2(-200, 1), V2(-50, 1), hit)) << n;
        EXPECT_NEAR(hit.x, -100.0f, 0.1f) << n;
        circle.push_back(circle[0]);
        EXPECT_FALSE(Polygon_outside(V2(-99, 1), circle.data(), n + 1)) << n;
    }
}

TEST(Polygon, IntersectsGivesTheCrossingNearestTheStart)
{
    struct Case {
        V2 p1, p2;
        bool crosses;
        V2 expected;
    };
    const Case cases[] = {
        {{-5, 5}, {15, 5}, true, {0, 5}}, {{15, 5}, {-5, 5}, true, {10, 5}},
        {{5, 5}, {5, 20}, true, {5, 10}}, // from inside out
        {{2, 2}, {8, 8}, false, {}},      // wholly inside
        {{20, 20}, {30, 30}, false, {}},  // beside every edge
    };
    for (const Case &c : cases) {
        for (const auto &poly : {std::vector<V2>(SQUARE_OPEN, SQUARE_OPEN + 4),
                                 std::vector<V2>(SQUARE_CLOSED, SQUARE_CLOSED + 5)}) {
            V2 out(-99, -99);
            EXPECT_EQ(Polygon_intersects(poly.data(), uint32_t(poly.size()), c.p1, c.p2, out),
                      c.crosses);
            EXPECT_EQ(out, c.crosses ? c.expected : V2(-99, -99));
        }
    }
}

TEST(Polygon, ClosestDistanceToALine)
{
    // Crossing: minus the distance from the crossing nearest p1 to p2.
    EXPECT_FLOAT_EQ(Polygon_closest_distance_line(SQUARE_OPEN, 4, V2(-5, 5), V2(3, 5)), -3.0f);
    // Not crossing: only the consecutive pairs the caller gives.
    EXPECT_FLOAT_EQ(Polygon_closest_distance_line(SQUARE_OPEN, 4, V2(13, 2), V2(13, 8)), 3.0f);
    EXPECT_FLOAT_EQ(Polygon_closest_distance_line(SQUARE_OPEN, 4, V2(-2, 2), V2(-2, 8)),
                    sqrtf(4 + 4)); // the closing edge 0,10-0,0 is not passed
    EXPECT_FLOAT_EQ(Polygon_closest_distance_line(SQUARE_CLOSED, 5, V2(-2, 2), V2(-2, 8)), 2.0f);
    EXPECT_FLOAT_EQ(Polygon_closest_distance_line(SQUARE_OPEN, 1, V2(50, 50), V2(60, 60)),
                    sqrtf(FLT_MAX));
}

} // namespace

/*
 * Checks the 2D and 3D point, line and segment helpers against answers worked out by hand, plus
 * one set computed in double precision. The tests share no state. The helpers differ in argument
 * order and in whether they stop at a segment's ends or carry on along the extended line, so a new
 * case has to be filled in for the helper it feeds.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

namespace {

using V2 = Vector2<float>;
using V3 = Vector3<float>;

TEST(Geometry, ClosestPointOnSegment)
{
    struct Case {
        V2 p, v, w, expected;
    };
    const Case cases[] = {
        {{5, 5}, {0, 0}, {10, 0}, {5, 0}},
        {{-5, 5}, {0, 0}, {10, 0}, {0, 0}},   // before the start
        {{15, -5}, {0, 0}, {10, 0}, {10, 0}}, // past the end
        {{3, 4}, {2, 2}, {2, 2}, {2, 2}},     // zero-length segment gives v
    };
    for (const Case &c : cases) {
        EXPECT_EQ(V2::closest_point(c.p, c.v, c.w), c.expected);
    }
    // With two arguments the segment starts at the origin. (-1, 3) projects to (0, 3), while (-1,
    // -3) would project behind the origin and is held at (0, 0).
    EXPECT_EQ(V2::closest_point(V2(-1, 3), V2(0, 10)), V2(0, 3));
    EXPECT_EQ(V2::closest_point(V2(-1, -3), V2(0, 10)), V2(0, 0));
    EXPECT_FLOAT_EQ(V2::closest_distance_between_radial_and_point_squared(V2(10, 0), V2(5, 3)),
                    9.0f);
    // Despite the name, the distance stops at the end: (13, 4) to (10, 0) is 3 across and 4 up, so
    // 5, not 4.
    EXPECT_FLOAT_EQ(V2::closest_distance_between_line_and_point(V2(0, 0), V2(10, 0), V2(13, 4)),
                    5.0f);
}

TEST(Geometry, DistanceBetweenSegments)
{
    struct Case {
        V2 a1, a2, b1, b2;
        float expected_sq;
    };
    const Case cases[] = {
        {{0, 0}, {10, 0}, {0, 2}, {10, 2}, 4},  // parallel
        {{0, 0}, {10, 0}, {12, 0}, {20, 0}, 4}, // collinear, apart
        {{0, 0}, {10, 0}, {5, 3}, {5, 10}, 9},  // end of b above a
        {{0, -5}, {0, 5}, {-5, 0}, {5, 0}, 25}, // crossing: smallest end distance
    };
    for (const Case &c : cases) {
        // Distances are taken from segment ends, so crossing segments do not give 0: in the last
        // case each end lies 5 from the other segment, which gives 25.
        EXPECT_FLOAT_EQ(V2::closest_distance_between_lines_squared(c.a1, c.a2, c.b1, c.b2),
                        c.expected_sq);
    }
}

TEST(Geometry, SegmentIntersection)
{
    struct Case {
        V2 s1a, s1b, s2a, s2b;
        bool crosses;
        V2 expected;
    };
    const Case cases[] = {
        {{0, 0}, {10, 10}, {0, 10}, {10, 0}, true, {5, 5}},
        {{0, 0}, {10, 0}, {5, -1}, {5, 1}, true, {5, 0}},
        {{0, 0}, {10, 0}, {10, -1}, {10, 1}, true, {10, 0}}, // touching an end
        {{0, 0}, {10, 0}, {11, -1}, {11, 1}, false, {}},
        {{0, 0}, {10, 0}, {5, 0}, {15, 0}, false, {}}, // collinear overlap
        {{0, 0}, {10, 0}, {0, 1}, {10, 1}, false, {}}, // parallel
        {{0, 0}, {0, 0}, {0, 0}, {1, 1}, false, {}},   // zero length
    };
    for (const Case &c : cases) {
        V2 out(-99, -99);
        EXPECT_EQ(V2::segment_intersection(c.s1a, c.s1b, c.s2a, c.s2b, out), c.crosses);
        // A miss must leave the output untouched, so the caller's earlier value survives.
        EXPECT_EQ(out, c.crosses ? c.expected : V2(-99, -99));
    }
}

TEST(Geometry, CircleSegmentIntersection)
{
    struct Case {
        V2 sa, sb, centre;
        float radius;
        bool hits;
        V2 expected;
    };
    // In the second case the line meets the circle at 0.25 and 0.75 of the way along; the larger
    // gives x = -10 + 0.75 * 20 = 5. The root must also lie on the segment: in the wholly inside
    // case it is at 2.5, past the end.
    const Case cases[] = {
        {{0, 0}, {10, 0}, {0, 0}, 5, true, {5, 0}},   // from the centre: the exit point
        {{-10, 0}, {10, 0}, {0, 0}, 5, true, {5, 0}}, // through: the larger root, the far side
        {{-10, 6}, {10, 6}, {0, 0}, 5, false, {}},    // passes outside
        {{-10, 5}, {10, 5}, {0, 0}, 5, true, {0, 5}}, // tangent
        {{1, 1}, {1, 1}, {0, 0}, 5, false, {}},       // zero length
        {{0, 0}, {2, 0}, {0, 0}, 5, false, {}},       // wholly inside
        {{0, 0}, {NAN, 0}, {0, 0}, 5, false, {}},
    };
    for (const Case &c : cases) {
        V2 out(-99, -99);
        EXPECT_EQ(V2::circle_segment_intersection(c.sa, c.sb, c.centre, c.radius, out), c.hits)
            << c.sa.x << "," << c.sa.y;
        if (c.hits) {
            EXPECT_NEAR(out.x, c.expected.x, 1e-4f);
            EXPECT_NEAR(out.y, c.expected.y, 1e-4f);
        }
    }
}

TEST(Geometry, DistanceToALongSegmentKeepsItsPrecision)
{
    // A point a short way off a long segment: the triangle is a sliver.
    // The expected height is computed in double from the same float
    // coordinates.
    struct Case {
        V3 p, a, b;
    };
    const Case cases[] = {
        {{500.0f, 0.1f, 0.0f}, {0, 0, 0}, {1000.0f, 0, 0}},
        {{10.0f, 0.0f, 0.1f}, {0, 0, 0}, {1000.0f, 0, 0}},
        {{999.0f, 0.05f, 0.0f}, {0, 0, 0}, {1000.0f, 0, 0}},
        {{353.6f, 353.5f, 2.0f}, {0, 0, 2.0f}, {707.1f, 707.1f, 2.0f}},
        {{-120.0f, 40.0f, 0.01f}, {-500.0f, 40.0f, 0}, {500.0f, 40.0f, 0}},
        {{1500.0f, 0.2f, 0.0f}, {0, 0, 0}, {1000.0f, 0, 0}}, // beyond the end
    };
    for (const Case &c : cases) {
        const double d[3] = {double(c.p.x) - double(c.a.x), double(c.p.y) - double(c.a.y),
                             double(c.p.z) - double(c.a.z)};
        const double s[3] = {double(c.b.x) - double(c.a.x), double(c.b.y) - double(c.a.y),
                             double(c.b.z) - double(c.a.z)};
        const double cx = d[1] * s[2] - d[2] * s[1], cy = d[2] * s[0] - d[0] * s[2],
                     cz = d[0] * s[1] - d[1] * s[0];
        // The height is the cross product's length over the base length: the first case gives 0.1
        // * 1000 / 1000 = 0.1. This measures to the extended line, so the point beyond the end
        // expects 0.2.
        const double expected = std::sqrt(cx * cx + cy * cy + cz * cz) /
                                std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        EXPECT_NEAR(double(c.p.distance_to_segment(c.a, c.b)), expected, 1e-3 * expected + 1e-5)
            << c.p.x << " " << c.p.y << " " << c.p.z;
    }
}

TEST(Geometry, Vector3SegmentDistances)
{
    struct Case {
        V3 p, a, b;
        float to_line;    // distance_to_segment: the extended line
        float to_segment; // closest_distance_between_line_and_point
    };
    const Case cases[] = {
        {{0, 3, 0}, {-5, 0, 0}, {5, 0, 0}, 3, 3},
        {{10, 3, 0}, {-5, 0, 0}, {5, 0, 0}, 3, sqrtf(34)}, // beyond the end
        {{1, 1, 1}, {2, 2, 2}, {2, 2, 2}, 0, sqrtf(3)},    // coincident ends
        {{0, 0, 0}, {0, 0, -1}, {0, 0, 1}, 0, 0},
    };
    for (const Case &c : cases) {
        // Past the end the two helpers differ: (10, 3, 0) is 3 from the extended line but sqrt(5 *
        // 5 + 3 * 3) from the end (5, 0, 0). With coincident ends the first gives 0 even though
        // the point is sqrt(3) away.
        EXPECT_NEAR(c.p.distance_to_segment(c.a, c.b), c.to_line, 1e-5f);
        EXPECT_NEAR(V3::closest_distance_between_line_and_point(c.a, c.b, c.p), c.to_segment,
                    1e-5f);
    }
    EXPECT_EQ(V3::point_on_line_closest_to_other_point(V3(1, 1, 1), V3(1, 1, 1), V3(5, 5, 5)),
              V3(1, 1, 1));
    EXPECT_EQ(V3::point_on_line_closest_to_other_point(V3(0, 0, 0), V3(0, 0, 10), V3(1, 1, 4)),
              V3(0, 0, 4));
}

} // namespace

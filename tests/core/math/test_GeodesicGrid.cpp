#include "core/math/HK_GeodesicGrid.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// An independent model of the grid in double precision: the icosahedron's
// faces and their midpoint splits, and a brute-force search over all 80
// sections by the sign of the coordinates in each cone.
struct D3 {
    double x, y, z;
};
D3 operator+(D3 a, D3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
D3 operator*(D3 a, double s)
{
    return {a.x * s, a.y * s, a.z * s};
}

const double PHI_D = (1 + std::sqrt(5.0)) / 2;

const D3 FACES[10][3] = {
    {{-PHI_D, 1, 0}, {-1, 0, -PHI_D}, {-PHI_D, -1, 0}},
    {{-1, 0, -PHI_D}, {-PHI_D, -1, 0}, {0, -PHI_D, -1}},
    {{-PHI_D, -1, 0}, {0, -PHI_D, -1}, {0, -PHI_D, 1}},
    {{-1, 0, -PHI_D}, {0, -PHI_D, -1}, {1, 0, -PHI_D}},
    {{0, -PHI_D, -1}, {0, -PHI_D, 1}, {PHI_D, -1, 0}},
    {{0, -PHI_D, -1}, {1, 0, -PHI_D}, {PHI_D, -1, 0}},
    {{PHI_D, -1, 0}, {1, 0, -PHI_D}, {PHI_D, 1, 0}},
    {{1, 0, -PHI_D}, {PHI_D, 1, 0}, {0, PHI_D, -1}},
    {{1, 0, -PHI_D}, {0, PHI_D, -1}, {-1, 0, -PHI_D}},
    {{0, PHI_D, -1}, {-PHI_D, 1, 0}, {-1, 0, -PHI_D}},
};

// Vertices of section s: the subtriangles 0 middle, 1-3 corners at a, b, c.
void section_vertices(int s, D3 out[3])
{
    const int t = s / 4;
    const double sign = t >= 10 ? -1 : 1;
    const D3 a = FACES[t % 10][0] * sign, b = FACES[t % 10][1] * sign, c = FACES[t % 10][2] * sign;
    const D3 ab = (a + b) * 0.5, bc = (b + c) * 0.5, ca = (c + a) * 0.5;
    const D3 subs[4][3] = {{ab, bc, ca}, {a, ab, ca}, {ab, b, bc}, {ca, bc, c}};
    for (int i = 0; i < 3; i++) {
        out[i] = subs[s % 4][i];
    }
}

double det3(D3 a, D3 b, D3 c)
{
    return a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) +
           a.z * (b.x * c.y - b.y * c.x);
}

// The section whose cone strictly contains v (-1 if none), found by trying
// all 80 with Cramer's rule.
int brute_force_section(D3 v, double margin)
{
    for (int s = 0; s < 80; s++) {
        D3 m[3];
        section_vertices(s, m);
        const double d = det3(m[0], m[1], m[2]);
        const double c0 = det3(v, m[1], m[2]) / d;
        const double c1 = det3(m[0], v, m[2]) / d;
        const double c2 = det3(m[0], m[1], v) / d;
        if (c0 > margin && c1 > margin && c2 > margin) {
            return s;
        }
    }
    return -1;
}

TEST(GeodesicGrid, NamedCases)
{
    const float phi = 1.61803399f;
    struct Case {
        Vector3<float> v;
        bool inclusive;
        int8_t expected;
    };
    const Case cases[] = {
        {{0, 0, 0}, false, -1},
        {{0, 0, 0}, true, -1},
        {{-phi, 1, 0}, false, -1}, // a vertex is on a border
        {{-phi, 1, 0}, true, 1},
        {{-phi, 0, 0}, true, 0}, // edge midpoint shared by triangles 0 and 16
        {{-phi, 0, 0}, false, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK_GeodesicGrid::section(c.v, c.inclusive), c.expected)
            << c.v.x << "," << c.v.y << "," << c.v.z << " inclusive " << c.inclusive;
    }
    // Just inside triangle 8's corner at its first vertex (1, 0, -phi).
    const Vector3<float> corner(1, 0, -phi);
    const Vector3<float> centre =
        Vector3<float>(1, 0, -phi) + Vector3<float>(0, phi, -1) + Vector3<float>(-1, 0, -phi);
    const Vector3<float> inside = corner * 0.9f + centre * (0.1f / 3.0f);
    EXPECT_EQ(HK_GeodesicGrid::section(inside), 33);
    EXPECT_EQ(HK_GeodesicGrid::section(inside, true), 33);
}

TEST(GeodesicGrid, EverySectionCentreFindsItself)
{
    for (int s = 0; s < 80; s++) {
        D3 m[3];
        section_vertices(s, m);
        const D3 c = (m[0] + m[1] + m[2]) * (1.0 / 3.0);
        const Vector3<float> v(float(c.x), float(c.y), float(c.z));
        EXPECT_EQ(HK_GeodesicGrid::section(v), s);
        EXPECT_EQ(HK_GeodesicGrid::section(v * 25.0f, true), s); // length does not matter
    }
}

TEST(GeodesicGrid, AgreesWithBruteForceOnManyDirections)
{
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24) * 2.0 - 1.0;
    };
    int checked = 0;
    for (int i = 0; i < 20000; i++) {
        const D3 d = {next(), next(), next()};
        // Keep directions clearly inside one section, away from borders.
        const int expected = brute_force_section(d, 1e-3);
        if (expected < 0) {
            continue;
        }
        const Vector3<float> v(float(d.x), float(d.y), float(d.z));
        ASSERT_EQ(HK_GeodesicGrid::section(v), expected) << d.x << "," << d.y << "," << d.z;
        ASSERT_EQ(HK_GeodesicGrid::section(v, true), expected);
        checked++;
    }
    EXPECT_GT(checked, 15000);
}

// True when the closed cone of section s holds p (within rounding).
bool section_holds(int s, D3 p)
{
    D3 g[3];
    section_vertices(s, g);
    const double d = det3(g[0], g[1], g[2]);
    return det3(p, g[1], g[2]) / d > -1e-5 && det3(g[0], p, g[2]) / d > -1e-5 &&
           det3(g[0], g[1], p) / d > -1e-5;
}

TEST(GeodesicGrid, BordersGoToAnAdjoiningSectionWhenInclusive)
{
    // Points on edges and at vertices of every section. With the flag they
    // always go to a section that touches them. Without it most give -1;
    // a border point whose single-precision coordinates round past
    // FLT_EPSILON may land in an adjoining section, never a distant one.
    int excluded = 0;
    int points_checked = 0;
    for (int s = 0; s < 80; s++) {
        D3 m[3];
        section_vertices(s, m);
        const D3 points[] = {m[0], m[1], m[2], (m[0] + m[1]) * 0.5, (m[1] + m[2]) * 0.5};
        for (const D3 &p : points) {
            const Vector3<float> v(float(p.x), float(p.y), float(p.z));
            const int8_t inclusive = HK_GeodesicGrid::section(v, true);
            ASSERT_GE(inclusive, 0) << "section " << s;
            EXPECT_TRUE(section_holds(inclusive, p)) << s << " -> " << int(inclusive);
            const int8_t strict = HK_GeodesicGrid::section(v);
            if (strict < 0) {
                excluded++;
            } else {
                EXPECT_TRUE(section_holds(strict, p)) << s << " -> " << int(strict);
            }
            points_checked++;
        }
    }
    EXPECT_GT(excluded, points_checked * 9 / 10);
}

} // namespace

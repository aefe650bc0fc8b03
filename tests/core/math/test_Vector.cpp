/*
 * Checks Vector2 and Vector3 arithmetic against small cases worked out by hand. Where both classes
 * have an operation, one table often drives both, with the plane vector embedded in the 3D one or
 * the 3D one cut down to x and y. Zero vectors recur because angles, normalizing and projection
 * all divide by a length, and the result must be zero, not NaN.
 */
#include <gtest/gtest.h>

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

namespace {

TEST(Vector, AnglesBetweenVectors)
{
    struct Case {
        Vector3<float> a, b;
        float expected;
    };
    const Case cases[] = {
        {{1, 0, 0}, {-1, 0, 0}, HK_PI},  {{1, 0, 0}, {1, 0, 0}, 0},
        {{1, 0, 0}, {0, 2, 0}, HK_PI_2}, {{0, 0, 0}, {1, 2, 3}, 0}, // a zero vector gives 0
        {{1, 2, 3}, {0, 0, 0}, 0},       {{1, 1, 0}, {1, 0, 0}, HK_PI / 4},
        {{3, 3, 3}, {1, 1, 1}, 0}, // rounding past cos 1 still gives 0
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(c.a.angle(c.b), c.expected, 1e-6f);
        const Vector2<float> a2(c.a.x, c.a.y), b2(c.b.x, c.b.y);
        // Dropping z keeps the angle only when both vectors lie in the xy plane, so the other rows
        // are checked in 3D alone.
        if (c.a.z == 0 && c.b.z == 0) {
            EXPECT_NEAR(a2.angle(b2), c.expected, 1e-6f);
        }
    }
}

TEST(Vector, Vector2Direction)
{
    struct Case {
        Vector2<float> v;
        float expected;
    };
    const Case cases[] = {
        {{1, 0}, 0},
        {{0, 1}, HK_PI_2},
        {{-1, 0}, HK_PI},
        {{0, -1}, -HK_PI_2},
    };
    // Angles run from the x axis towards y and come back signed, so (0, -1) is -pi/2 and not 3
    // pi/2.
    for (const Case &c : cases) {
        EXPECT_NEAR(c.v.angle(), c.expected, 1e-6f) << c.v.x << "," << c.v.y;
    }
}

TEST(Vector, LimitLength)
{
    struct Case {
        Vector2<float> in;
        float max;
        bool limited;
        Vector2<float> out;
    };
    const Case cases[] = {
        {{3, 4}, 5, false, {3, 4}},
        {{6, 8}, 5, true, {3, 4}},
        {{0, 0}, -1, false, {0, 0}}, // shorter than FLT_EPSILON is never scaled
        {{6, 8}, 0, true, {0, 0}},
    };
    // A length equal to the limit is not limited: (3, 4) has length 5 and is left alone at 5. (6,
    // 8) has length 10 and is scaled by 5 / 10.
    for (const Case &c : cases) {
        Vector2<float> v = c.in;
        EXPECT_EQ(v.limit_length(c.max), c.limited);
        EXPECT_NEAR(v.x, c.out.x, 1e-6f);
        EXPECT_NEAR(v.y, c.out.y, 1e-6f);
        // The second component goes into z, so a length that ignored z would be caught.
        Vector3<float> v3(c.in.x, 0, c.in.y);
        EXPECT_EQ(v3.limit_length(c.max), c.limited);
        EXPECT_NEAR(v3.z, c.out.y, 1e-6f);
    }
}

TEST(Vector, NormalizeOfZeroStaysZero)
{
    Vector3<float> zero3;
    EXPECT_EQ(zero3.normalize(), 0.0f);
    EXPECT_TRUE(zero3.is_zero());
    EXPECT_FALSE(zero3.is_nan());
    EXPECT_TRUE(Vector3<float>().normalized().is_zero());
    Vector2<float> zero2;
    EXPECT_EQ(zero2.normalize(), 0.0f);
    EXPECT_FALSE(zero2.is_nan());

    Vector3<float> v(0, 3, 4);
    // The return value is the length before scaling, here the square root of 9 + 16.
    EXPECT_EQ(v.normalize(), 5.0f);
    EXPECT_EQ(v, Vector3<float>(0, 0.6f, 0.8f));
}

TEST(Vector, ProductsAndProjection)
{
    const Vector3<float> a(1, 2, 3), b(4, 5, 6);
    EXPECT_EQ(a * b, 32.0f);
    EXPECT_EQ(a % b, Vector3<float>(-3, 6, -3));
    EXPECT_EQ(Vector2<float>(1, 2) % Vector2<float>(3, 4), -2.0f);
    // The dot product 6 over the squared length 4 scales (0, 0, 2) by 1.5, so the length of the
    // target does not matter.
    EXPECT_EQ(a.projected(Vector3<float>(0, 0, 2)), Vector3<float>(0, 0, 3));
    EXPECT_TRUE(a.projected(Vector3<float>()).is_zero());
    EXPECT_EQ(a.distance_squared(b), 27.0f);
}

TEST(Vector, EqualityAndClassification)
{
    EXPECT_EQ(Vector3<float>(1, 2, 3), Vector3<float>(1, 2, 3.00000005f));
    EXPECT_NE(Vector3<float>(1, 2, 3), Vector3<float>(1, 2, 3.001f));
    EXPECT_TRUE(Vector3<float>(1e-8f, -1e-8f, 0).is_zero());
    EXPECT_FALSE(Vector3<float>(1.2e-7f, 0, 0).is_zero());
    EXPECT_TRUE(Vector3<float>(NAN, 0, 0).is_nan());
    EXPECT_TRUE(Vector2<float>(0, INFINITY).is_inf());
    EXPECT_TRUE(Vector2<long>(0, 0).is_zero());
    EXPECT_FALSE(Vector2<long>(0, 1).is_zero());
    // A float near 9e8 moves in steps of 64 and could not hold 899999999, so this passes only with
    // integer arithmetic.
    EXPECT_EQ(Vector2<long>(900000000L, 5L) - Vector2<long>(1L, 5L), Vector2<long>(899999999L, 0L));
}

TEST(Vector, PlaneRotationAndBearings)
{
    struct Case {
        float angle_rad;
        Vector2<float> expected;
    };
    const Case cases[] = {
        {HK_PI_2, {-2, 1}},
        {HK_PI, {-1, -2}},
        {-HK_PI_2, {2, -1}},
    };
    for (const Case &c : cases) {
        Vector2<float> v(1, 2);
        v.rotate(c.angle_rad);
        EXPECT_NEAR(v.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(v.y, c.expected.y, 1e-6f);
        Vector3<float> v3(1, 2, 7);
        v3.rotate_xy(c.angle_rad);
        EXPECT_NEAR(v3.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(v3.y, c.expected.y, 1e-6f);
        EXPECT_EQ(v3.z, 7.0f);
    }
    Vector2<float> p;
    // The bearing is in degrees, unlike the radians above, and 90 points along positive y.
    p.offset_bearing(90, 10);
    EXPECT_NEAR(p.x, 0.0f, 1e-5f);
    EXPECT_NEAR(p.y, 10.0f, 1e-5f);
}

} // namespace

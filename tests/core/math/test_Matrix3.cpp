/*
 * Checks rotation and general 3x3 matrix arithmetic against a separate reference, products of
 * simpler matrices and hand-worked numbers. One table of Euler angles in degrees feeds both
 * round-trip tests, which convert to radians and leave out checks near the singular angle of their
 * own form. The 3-1-2 test builds its expected matrix with from_euler, so it relies on what the
 * first test establishes.
 */
#include <gtest/gtest.h>

#include "core/math/Matrix3.hpp"
#include "tests/core/math/RotationReference.hpp"

namespace {

void expect_matrix_near(const Matrix3<float> &m, const RefMatrix &ref, float tol, const char *what)
{
    const Vector3<float> *rows[3] = {&m.a, &m.b, &m.c};
    for (int i = 0; i < 3; i++) {
        const float got[3] = {rows[i]->x, rows[i]->y, rows[i]->z};
        for (int j = 0; j < 3; j++) {
            EXPECT_NEAR(got[j], ref.m[i][j], double(tol)) << what << " element " << i << "," << j;
        }
    }
}

struct EulerCase {
    float roll_deg, pitch_deg, yaw_deg;
};
// Angles across the range, the pitch limits of the 3-2-1 form included.
const EulerCase EULER_CASES[] = {
    {0, 0, 0},       {30, 0, 0},       {0, 30, 0},     {0, 0, 30},    {10, 20, 30},
    {-170, 45, 100}, {179, -89, -179}, {45, 89.9f, 0}, {0, -45, 135}, {90, 0, -90},
};

TEST(Matrix3, FromEulerMatchesTheReferenceAndReadsBack)
{
    for (const EulerCase &c : EULER_CASES) {
        Matrix3<float> m;
        m.from_euler(c.roll_deg * HK_DEG_TO_RAD, c.pitch_deg * HK_DEG_TO_RAD,
                     c.yaw_deg * HK_DEG_TO_RAD);
        expect_matrix_near(m, ref_from_euler_deg(c.roll_deg, c.pitch_deg, c.yaw_deg), 1e-6f,
                           "from_euler");
        float roll, pitch, yaw;
        m.to_euler(&roll, &pitch, &yaw);
        // Near pitch +-90 roll and yaw turn about almost the same axis, so the cases at -89 and
        // 89.9 check pitch alone. Arcsine is also steep there: at 89.9 degrees a sine error of
        // 6e-8 grows to about 3.4e-5 rad, hence the looser pitch tolerance.
        if (std::fabs(c.pitch_deg) < 89) {
            EXPECT_NEAR(roll, c.roll_deg * HK_DEG_TO_RAD, 1e-5f);
            EXPECT_NEAR(yaw, c.yaw_deg * HK_DEG_TO_RAD, 1e-5f);
        }
        EXPECT_NEAR(pitch, c.pitch_deg * HK_DEG_TO_RAD, 2e-3f);
        float only_yaw = 0;
        m.to_euler(nullptr, nullptr, &only_yaw); // null outputs are skipped
        EXPECT_EQ(only_yaw, yaw);
    }
}

TEST(Matrix3, ToEulerAtThePitchLimitIsFinite)
{
    // Rounding can carry c.x past -1; the pitch stays pi/2, not NaN.
    Matrix3<float> m(0, 0, 1, 0, 1, 0, -1.0000001f, 0, 0);
    float roll, pitch, yaw;
    m.to_euler(&roll, &pitch, &yaw);
    EXPECT_EQ(pitch, HK_PI_2);
    // With c.y, c.z, a.x and b.x all zero, roll and yaw have no single right value here; they just
    // must not be NaN.
    EXPECT_FALSE(std::isnan(roll) || std::isnan(yaw));
}

TEST(Matrix3, Euler312RoundTripsAndMatchesItsProduct)
{
    for (const EulerCase &c : EULER_CASES) {
        if (std::fabs(c.roll_deg) >= 89) {
            continue; // the 3-1-2 singularity is at roll +-90
        }
        const float r = c.roll_deg * HK_DEG_TO_RAD, p = c.pitch_deg * HK_DEG_TO_RAD,
                    y = c.yaw_deg * HK_DEG_TO_RAD;
        Matrix3<float> m;
        m.from_euler312(r, p, y);
        // Rz(yaw) Rx(roll) Ry(pitch) from single-axis 3-2-1 matrices.
        Matrix3<float> rz, rx, ry;
        rz.from_euler(0, 0, y);
        rx.from_euler(r, 0, 0);
        ry.from_euler(0, p, 0);
        // The order matters: applied to a vector, the pitch rotation acts first and the yaw last.
        const Matrix3<float> expected = rz * rx * ry;
        EXPECT_NEAR((m.a - expected.a).length() + (m.b - expected.b).length() +
                        (m.c - expected.c).length(),
                    0.0f, 1e-6f);
        const Vector3<float> back = m.to_euler312();
        EXPECT_NEAR(back.x, r, 1e-5f);
        EXPECT_NEAR(back.y, p, 1e-5f);
        // Near +-pi two readings of one heading can differ by a full turn, so the yaw difference
        // is wrapped before comparing.
        EXPECT_NEAR(wrap_PI(back.z - y), 0.0f, 1e-5f);
    }
}

TEST(Matrix3, InverseAndSingularity)
{
    struct Case {
        Matrix3<float> m;
        bool invertible;
    };
    const Case cases[] = {
        {Matrix3<float>(2, 0, 0, 0, 4, 0, 0, 0, 8), true},
        {Matrix3<float>(1, 2, 3, 0, 1, 4, 5, 6, 0), true},
        {Matrix3<float>(1e-3f, 0, 0, 0, 1e-3f, 0, 0, 0, 1e-2f), false}, // det 1e-8
        {Matrix3<float>(1, 2, 3, 2, 4, 6, 1, 1, 1), false},
        {Matrix3<float>(), false},
    };
    for (const Case &c : cases) {
        Matrix3<float> out(9, 9, 9, 9, 9, 9, 9, 9, 9);
        const Matrix3<float> before = out;
        EXPECT_EQ(c.m.inverse(out), c.invertible);
        if (c.invertible) {
            const Matrix3<float> product = c.m * out;
            EXPECT_NEAR((product.a - Vector3<float>(1, 0, 0)).length(), 0.0f, 1e-5f);
            EXPECT_NEAR((product.b - Vector3<float>(0, 1, 0)).length(), 0.0f, 1e-5f);
            EXPECT_NEAR((product.c - Vector3<float>(0, 0, 1)).length(), 0.0f, 1e-5f);
        } else {
            // A refused inverse must leave the output, and for invert() the matrix itself,
            // unchanged. The third case is refused although its determinant, 1e-3 * 1e-3 * 1e-2 =
            // 1e-8, is not zero.
            EXPECT_EQ(out, before);
            Matrix3<float> in_place = c.m;
            EXPECT_FALSE(in_place.invert());
            EXPECT_EQ(in_place, c.m);
        }
    }
    Matrix3<float> m(1, 2, 3, 0, 1, 4, 5, 6, 0);
    // The determinant is 1 * (0 - 24) - 2 * (0 - 20) + 3 * (0 - 5) = 1, so the inverse has
    // whole-number elements.
    EXPECT_FLOAT_EQ(m.det(), 1.0f);
    EXPECT_TRUE(m.invert());
    EXPECT_EQ(m, Matrix3<float>(-24, 18, 5, 20, -15, -4, -5, 4, 1));
}

TEST(Matrix3, ProductsWithVectors)
{
    const Matrix3<float> m(1, 2, 3, 4, 5, 6, 7, 8, 10);
    const Vector3<float> v(1, -1, 2);
    EXPECT_EQ(m * v, Vector3<float>(5, 11, 19));
    // Here v meets the columns instead of the rows: the first gives 1 - 4 + 14 = 11, where the
    // first row gave 1 - 2 + 6 = 5.
    EXPECT_EQ(m.mul_transpose(v), Vector3<float>(11, 13, 17));
    EXPECT_EQ(m.transposed() * v, m.mul_transpose(v));
    EXPECT_EQ(m.mulXY(v), Vector2<float>(5, 11));
}

TEST(Matrix3, RotateAddsTheCrossProductTerm)
{
    Matrix3<float> m;
    m.from_euler(0.1f, -0.2f, 0.3f);
    const Vector3<float> g(0.01f, -0.02f, 0.005f);
    // R [g]x, with [g]x the skew matrix of g.
    const Matrix3<float> skew(0, -g.z, g.y, g.z, 0, -g.x, -g.y, g.x, 0);
    // Computed before the call because rotate() changes m in place. The update is first order in
    // g, so the result is only approximately a rotation matrix.
    const Matrix3<float> expected = m + m * skew;
    m.rotate(g);
    EXPECT_NEAR((m.a - expected.a).length(), 0.0f, 1e-7f);
    EXPECT_NEAR((m.b - expected.b).length(), 0.0f, 1e-7f);
    EXPECT_NEAR((m.c - expected.c).length(), 0.0f, 1e-7f);
}

} // namespace

/*
 * Checks quaternion conversions and products against other descriptions of the same rotation,
 * chiefly the 3x3 matrix form, with a double-precision reference for pitch close to ninety
 * degrees. Conversions from a matrix are compared as matrices, because q and -q are the same
 * rotation and an element-wise check could reject a right answer. Where errors matter, an
 * ErrorWatch is created before the operation and read after it.
 */
#include <gtest/gtest.h>

#include "core/math/QuaternionT.hpp"
#include "tests/core/math/ErrorWatch.hpp"
#include "tests/core/math/RotationReference.hpp"

namespace {

using Kind = HK_InternalError::error_t;

// Sums the lengths of the three row differences, so errors in different rows cannot cancel, and a
// NaN in either matrix makes the sum NaN, which EXPECT_NEAR rejects.
float matrix_distance(const Matrix3<float> &m, const Matrix3<float> &n)
{
    return (m.a - n.a).length() + (m.b - n.b).length() + (m.c - n.c).length();
}

struct EulerCase {
    float roll_deg, pitch_deg, yaw_deg;
};
// Pitch stays inside +-90 degrees and roll and yaw inside +-180, because the angles read back are
// compared one by one. Pitch 100 is the same attitude as pitch 80 with roll and yaw turned by 180,
// so it could not round-trip.
const EulerCase EULER_CASES[] = {
    {0, 0, 0},       {30, 0, 0},       {0, 30, 0},    {0, 0, 30},   {10, 20, 30},
    {-170, 45, 100}, {179, -85, -179}, {0, -45, 135}, {90, 0, -90}, {-45, 60, 10},
};

TEST(Quaternion, EulerAgreesWithTheMatrixForm)
{
    for (const EulerCase &c : EULER_CASES) {
        const float r = c.roll_deg * HK_DEG_TO_RAD, p = c.pitch_deg * HK_DEG_TO_RAD,
                    y = c.yaw_deg * HK_DEG_TO_RAD;
        Quaternion q;
        q.from_euler(r, p, y);
        EXPECT_NEAR(q.length(), 1.0f, 1e-6f);
        Matrix3<float> from_q, from_angles;
        q.rotation_matrix(from_q);
        from_angles.from_euler(r, p, y);
        EXPECT_NEAR(matrix_distance(from_q, from_angles), 0.0f, 2e-6f)
            << c.roll_deg << " " << c.pitch_deg << " " << c.yaw_deg;

        float roll, pitch, yaw;
        q.to_euler(roll, pitch, yaw);
        EXPECT_NEAR(roll, r, 1e-5f);
        EXPECT_NEAR(pitch, p, 1e-5f);
        EXPECT_NEAR(yaw, y, 1e-5f);

        // Back through the matrix.
        Quaternion q2;
        // Starts from the matrix made directly from the angles, not from from_q, so the input does
        // not depend on the quaternion code.
        q2.from_rotation_matrix(from_angles);
        Matrix3<float> back;
        q2.rotation_matrix(back);
        EXPECT_NEAR(matrix_distance(back, from_angles), 0.0f, 4e-6f);
    }
}

TEST(Quaternion, FromRotationMatrixTakesEveryBranch)
{
    // Trace positive, and each of the three largest-diagonal branches.
    const EulerCase cases[] = {{10, 10, 10}, {180, 0, 0},  {0, 180, 0},
                               {0, 0, 180},  {170, 5, 60}, {0, 170, 95}};
    // A half turn about x has the diagonal (1, -1, -1): the trace is -1 and x is largest. Half
    // turns about y and z do the same for their axes, while three angles of 10 degrees keep the
    // trace positive.
    for (const EulerCase &c : cases) {
        Matrix3<float> m;
        m.from_euler(c.roll_deg * HK_DEG_TO_RAD, c.pitch_deg * HK_DEG_TO_RAD,
                     c.yaw_deg * HK_DEG_TO_RAD);
        Quaternion q;
        q.from_rotation_matrix(m);
        Matrix3<float> back;
        q.rotation_matrix(back);
        EXPECT_NEAR(matrix_distance(back, m), 0.0f, 4e-6f) << c.roll_deg << " " << c.pitch_deg;
    }
}

TEST(Quaternion, PitchAtNinetyDegreesStaysFinite)
{
    Quaternion q;
    // Zero roll and yaw leave q2 and q4 at zero, so the sine of the pitch is 2 * 0.70710683
    // squared, about 1.00000014, for which a plain asin gives NaN.
    q.from_euler(0, HK_PI_2, 0);
    // 2(q1 q3 - q2 q4) rounds just past 1; safe_asin keeps pi/2.
    q.q1 = q.q3 = 0.70710683f;
    EXPECT_EQ(q.get_euler_pitch(), HK_PI_2);
}

TEST(Quaternion, HamiltonProductComposesRotations)
{
    Quaternion p, q;
    p.from_euler(0.3f, -0.2f, 1.0f);
    q.from_euler(-0.5f, 0.4f, 2.5f);
    Matrix3<float> mp, mq, mpq;
    p.rotation_matrix(mp);
    q.rotation_matrix(mq);
    (p * q).rotation_matrix(mpq);
    // The product applies q first and then p. These two rotations do not commute, so a swapped
    // order would fail here.
    EXPECT_NEAR(matrix_distance(mpq, mp * mq), 0.0f, 4e-6f);

    // Rotating a vector agrees with the matrix.
    const Vector3<float> v(1, -2, 0.5f);
    EXPECT_NEAR(((p * q) * v - mpq * v).length(), 0.0f, 4e-6f);

    Quaternion r = p;
    r *= q;
    EXPECT_NEAR(matrix_distance(mpq,
                                [&] {
                                    Matrix3<float> m;
                                    r.rotation_matrix(m);
                                    return m;
                                }()),
                0.0f, 1e-7f);
}

TEST(Quaternion, NormalizeAndZeroQuaternions)
{
    {
        // The inner braces end this watch before the next one starts, so the error expected here
        // is kept apart from the count of zero below.
        ErrorWatch watch;
        Quaternion q(0, 0, 0, 0);
        q.normalize();
        EXPECT_TRUE(q.is_zero());
        EXPECT_FALSE(q.is_nan());
        EXPECT_TRUE(watch.raised_once(Kind::flow_of_ctrl));
    }
    ErrorWatch watch;
    Quaternion q(2, 0, 0, 0);
    q.normalize();
    EXPECT_EQ(q.q1, 1.0f);
    Quaternion r(1, 2, 3, 4);
    r.normalize();
    EXPECT_NEAR(r.length(), 1.0f, 1e-6f);
    // All elements must shrink by the same factor, the square root of 30, so the ratio 4 / 2
    // survives.
    EXPECT_NEAR(r.q4 / r.q2, 2.0f, 1e-6f);
    EXPECT_EQ(watch.raised(), 0u);
}

TEST(Quaternion, DivisionByZeroRaisesWithoutNaN)
{
    Quaternion p;
    p.from_euler(0.1f, 0.2f, 0.3f);
    const Quaternion zero(0, 0, 0, 0);
    {
        ErrorWatch watch;
        const Quaternion r = p / zero;
        EXPECT_FALSE(r.is_nan());
        EXPECT_TRUE(watch.raised_once(Kind::flow_of_ctrl));
    }
    {
        ErrorWatch watch;
        const Quaternion r = zero / p;
        EXPECT_TRUE(r.is_zero());
        EXPECT_TRUE(watch.raised_once(Kind::flow_of_ctrl));
    }
    ErrorWatch watch;
    Quaternion q;
    q.from_euler(-0.3f, 0.1f, 2.0f);
    // (p / q) takes q to p, like angular_difference.
    const Quaternion d = p / q;
    const Quaternion a = p.angular_difference(q);
    EXPECT_NEAR(d.q1, a.q1, 1e-7f);
    EXPECT_NEAR(d.q4, a.q4, 1e-7f);
    // Since q * (p / q) gives p, the quotient is inverse(q) * p and not p * inverse(q). The sign
    // of q cancels in this product, so the elements can be compared directly.
    Quaternion back = q * d;
    EXPECT_NEAR(back.q1, p.q1, 1e-6f);
    EXPECT_NEAR(back.q2, p.q2, 1e-6f);
    EXPECT_NEAR(back.q3, p.q3, 1e-6f);
    EXPECT_NEAR(back.q4, p.q4, 1e-6f);
    EXPECT_EQ(watch.raised(), 0u);
}

TEST(Quaternion, AxisAngle)
{
    // Starts away from the identity, so that the identity found below must have been written by
    // the call.
    Quaternion q(0.3f, 0.3f, 0.3f, 0.3f);
    q.from_axis_angle(Vector3<float>(0, 0, 0));
    EXPECT_EQ(q.q1, 1.0f);
    EXPECT_TRUE(Vector3<float>(q.q2, q.q3, q.q4).is_zero());
    q.from_axis_angle(Vector3<float>(0, 0, 1), 0.0f);
    EXPECT_EQ(q.q1, 1.0f);

    struct Case {
        Vector3<float> rotation_vector;
    };
    const Case cases[] = {{{0, 0, 1}}, {{0.5f, -0.2f, 0.1f}}, {{0, 3.0f, 0}}, {{-1, 1, 1}}};
    // Every rotation vector is shorter than pi (the longest has length 3), where a rotation has
    // just one such vector. One of length 4 is the same rotation as one of length 2 pi - 4, about
    // 2.28, pointing the other way.
    for (const Case &c : cases) {
        Quaternion r;
        r.from_axis_angle(c.rotation_vector);
        EXPECT_NEAR(r.length(), 1.0f, 1e-6f);
        Vector3<float> back;
        r.to_axis_angle(back);
        EXPECT_NEAR((back - c.rotation_vector).length(), 0.0f, 2e-6f);
        // The matrix of the rotation vector rotates about its own axis.
        EXPECT_NEAR((r * c.rotation_vector - c.rotation_vector).length(), 0.0f, 4e-6f);
    }
    Vector3<float> tiny;
    Quaternion(1, 1e-8f, 0, 0).to_axis_angle(tiny);
    EXPECT_EQ(tiny.x, 1e-8f); // the near-zero vector part is left as it is
}

TEST(Quaternion, RotateComposesOnTheRight)
{
    Quaternion q;
    q.from_euler(0.2f, 0.1f, -0.4f);
    Quaternion by_rotation = q;
    by_rotation.rotate(ROTATION_YAW_90);
    Quaternion yaw90;
    yaw90.from_rotation(ROTATION_YAW_90);
    // Multiplying on the right turns about the axes of the already rotated frame; yaw90 * q would
    // turn about the fixed z axis.
    const Quaternion expected = q * yaw90;
    EXPECT_NEAR(by_rotation.q1, expected.q1, 1e-7f);
    EXPECT_NEAR(by_rotation.q4, expected.q4, 1e-7f);

    Quaternion by_vector = q;
    by_vector.rotate(Vector3<float>(0, 0, HK_PI_2));
    EXPECT_NEAR(by_vector.q1, expected.q1, 1e-6f);
    EXPECT_NEAR(by_vector.q2, expected.q2, 1e-6f);
    EXPECT_NEAR(by_vector.q3, expected.q3, 1e-6f);
    EXPECT_NEAR(by_vector.q4, expected.q4, 1e-6f);
}

TEST(Quaternion, RollPitchDifferenceIgnoresYaw)
{
    struct Case {
        EulerCase a, b;
        float expected_rad;
    };
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 90}, 0},
        {{0, 0, 0}, {20, 0, 0}, 20 * HK_DEG_TO_RAD},
        {{0, 10, 45}, {0, -10, 45}, 20 * HK_DEG_TO_RAD},
        {{0, 0, 0}, {180, 0, 0}, HK_PI},
    };
    // The expected value is the tilt between the two z axes. Changing only yaw gives 0, and going
    // from pitch 10 to -10 at equal yaw gives 20 degrees.
    for (const Case &c : cases) {
        Quaternion qa, qb;
        qa.from_euler(c.a.roll_deg * HK_DEG_TO_RAD, c.a.pitch_deg * HK_DEG_TO_RAD,
                      c.a.yaw_deg * HK_DEG_TO_RAD);
        qb.from_euler(c.b.roll_deg * HK_DEG_TO_RAD, c.b.pitch_deg * HK_DEG_TO_RAD,
                      c.b.yaw_deg * HK_DEG_TO_RAD);
        EXPECT_NEAR(qa.roll_pitch_difference(qb), c.expected_rad, 2e-3f);
    }
}

TEST(Quaternion, Vector312RoundTrips)
{
    // In the 312 order roll is the middle angle, so it is roll that has to stay inside +-pi/2 for
    // the three angles to be unique.
    const Vector3<float> cases[] = {{0.1f, 0.2f, 0.3f}, {-0.5f, 1.0f, -2.0f}, {0.0f, 0.0f, 3.0f}};
    for (const Vector3<float> &c : cases) {
        Quaternion q;
        q.from_vector312(c.x, c.y, c.z);
        const Vector3<float> back = q.to_vector312();
        EXPECT_NEAR((back - c).length(), 0.0f, 1e-5f);
    }
}

TEST(Quaternion, EulerNearNinetyDegreesPitchKeepsTheAttitude)
{
    // Within a few microradians of +-90 deg pitch roll and yaw are each
    // ill defined, but together with the pitch they must still describe
    // the attitude: the matrix of the returned angles (built in double)
    // against the matrix of the angles the quaternion was made from.
    const double offsets_rad[] = {1e-2, 1e-4, 1e-6, 3e-7, 1e-7, 0.0};
    const double rolls_deg[] = {0.0, 30.0, -120.0};
    const double yaws_deg[] = {0.0, 75.0, -160.0};
    for (double sign : {1.0, -1.0}) {
        for (double offset : offsets_rad) {
            for (double roll_deg : rolls_deg) {
                for (double yaw_deg : yaws_deg) {
                    // Floats near pi/2 are about 1.19e-7 apart, so the smallest offsets land on or
                    // next to the float nearest pi/2, which itself lies 4.4e-8 above it. The
                    // reference uses the unrounded double.
                    const double pitch_rad = sign * (M_PI / 2.0 - offset);
                    const double pitch_deg = pitch_rad * 180.0 / M_PI;
                    SCOPED_TRACE(testing::Message() << "pitch " << pitch_deg << " roll " << roll_deg
                                                    << " yaw " << yaw_deg);
                    Quaternion q;
                    q.from_euler(float(roll_deg * M_PI / 180.0), float(pitch_rad),
                                 float(yaw_deg * M_PI / 180.0));
                    float roll, pitch, yaw;
                    q.to_euler(roll, pitch, yaw);
                    // Compared exactly: a caller that reads yaw by itself must get the one that
                    // belongs to the roll and pitch returned together.
                    EXPECT_EQ(yaw, q.get_euler_yaw());
                    const RefMatrix want = ref_from_euler_deg(roll_deg, pitch_deg, yaw_deg);
                    const RefMatrix got = ref_from_euler_deg(double(roll) * 180.0 / M_PI,
                                                             double(pitch) * 180.0 / M_PI,
                                                             double(yaw) * 180.0 / M_PI);
                    double err = 0.0;
                    for (int i = 0; i < 3; i++) {
                        for (int j = 0; j < 3; j++) {
                            err = std::fmax(err, std::fabs(want.m[i][j] - got.m[i][j]));
                        }
                    }
                    EXPECT_LT(err, 2e-5);
                }
            }
        }
    }
}

} // namespace

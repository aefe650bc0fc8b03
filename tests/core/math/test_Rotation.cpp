/*
 * Checks the fixed rotations as applied to a vector, undone again, and turned into a quaternion,
 * against matrices computed in double from the ROTATION_ANGLES table. The first test proves that
 * the table has a row for each rotation number, and the loops over the table in later tests rely
 * on that for their coverage. The remaining tests cover numbers outside the valid range and the
 * user rotations, which go to an installed handler. That handler is global state, so the test that
 * sets it also clears it.
 */
#include <gtest/gtest.h>

#include "core/math/HK_CustomRotationHandler.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector3.hpp"
#include "tests/core/math/ErrorWatch.hpp"
#include "tests/core/math/RotationReference.hpp"

namespace {

using Kind = HK_InternalError::error_t;

TEST(Rotation, ReferenceCoversEveryFixedRotationInOrder)
{
    // Must stop the test on a mismatch, because the loop below indexes the table up to
    // ROTATION_MAX and would read past the end of a shorter one.
    ASSERT_EQ(sizeof(ROTATION_ANGLES) / sizeof(ROTATION_ANGLES[0]), size_t(ROTATION_MAX));
    for (uint8_t i = 0; i < ROTATION_MAX; i++) {
        EXPECT_EQ(ROTATION_ANGLES[i].r, i);
    }
    // Rotation 38's rounded angles agree with its exact matrix.
    const RefMatrix approx = ref_from_euler_deg(90, 68.8, 293.3);
    // Angles given to a tenth of a degree are off by up to 0.05 degrees, about 9e-4 rad each, so
    // two of them together stay within 2e-3.
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            EXPECT_NEAR(approx.m[i][j], ROTATION_38_MATRIX.m[i][j], 2e-3);
        }
    }
}

TEST(Rotation, EveryFixedRotationMatchesItsMatrix)
{
    const Vector3<float> inputs[] = {{1, 2, 3}, {-0.5f, 4, -7}, {0, 0, 1}, {100, -200, 50}};
    for (const RotationAngles &row : ROTATION_ANGLES) {
        const RefMatrix ref = ref_rotation(row);
        for (const Vector3<float> &in : inputs) {
            Vector3<float> v = in;
            v.rotate(row.r);
            const double d_in[3] = {in.x, in.y, in.z};
            double expected[3];
            ref.apply(d_in, expected);
            // Float rounding grows with the input, so the tolerance does too: 1e-6 for (0, 0, 1)
            // but 3.5e-4 for (100, -200, 50).
            const double tol = 1e-6 * double(std::fabs(in.x) + std::fabs(in.y) + std::fabs(in.z));
            EXPECT_NEAR(v.x, expected[0], tol) << "rotation " << int(row.r);
            EXPECT_NEAR(v.y, expected[1], tol) << "rotation " << int(row.r);
            EXPECT_NEAR(v.z, expected[2], tol) << "rotation " << int(row.r);
        }
    }
}

TEST(Rotation, NamedExamples)
{
    struct Case {
        Rotation r;
        Vector3<float> expected;
    };
    const Case cases[] = {
        {ROTATION_ROLL_90_YAW_90, {3, 1, 2}},
        {ROTATION_PITCH_180_YAW_90, {-2, -1, -3}},
        {ROTATION_ROLL_180_YAW_270, {-2, -1, -3}},
        {ROTATION_PITCH_180_YAW_270, {2, 1, -3}},
        {ROTATION_ROLL_180_YAW_90, {2, 1, -3}},
        {ROTATION_YAW_45, {HK_SQRT1_2 * -1, HK_SQRT1_2 * 3, 3}},
    };
    // Roll or pitch is applied before yaw. For the first row, roll 90 takes (1, 2, 3) to (1, -3,
    // 2), and yaw 90 takes that to (3, 1, 2). Pitch 180 with yaw 90 equals roll 180 with yaw 270,
    // hence the repeated results.
    for (const Case &c : cases) {
        Vector3<float> v(1, 2, 3);
        v.rotate(c.r);
        EXPECT_EQ(v, c.expected) << "rotation " << int(c.r);
    }
}

TEST(Rotation, RotateInverseRoundTrips)
{
    // This shows only that the two calls undo each other; the direction of the forward rotation is
    // settled by the matrix test above.
    for (const RotationAngles &row : ROTATION_ANGLES) {
        Vector3<float> v(1, 2, 3);
        v.rotate(row.r);
        v.rotate_inverse(row.r);
        EXPECT_NEAR(v.x, 1.0f, 1e-6f) << "rotation " << int(row.r);
        EXPECT_NEAR(v.y, 2.0f, 1e-6f) << "rotation " << int(row.r);
        EXPECT_NEAR(v.z, 3.0f, 1e-6f) << "rotation " << int(row.r);
    }
}

TEST(Rotation, QuaternionOfEveryRotationGivesItsMatrix)
{
    for (const RotationAngles &row : ROTATION_ANGLES) {
        const RefMatrix ref = ref_rotation(row);
        Quaternion q;
        q.from_rotation(row.r);
        EXPECT_NEAR(q.length(), 1.0f, 2e-7f) << "rotation " << int(row.r);
        Matrix3<float> m;
        q.rotation_matrix(m);
        // The members a, b and c are the rows of the matrix, so i picks the row and j the column,
        // as in the reference.
        const Vector3<float> *rows[3] = {&m.a, &m.b, &m.c};
        for (int i = 0; i < 3; i++) {
            const float got[3] = {rows[i]->x, rows[i]->y, rows[i]->z};
            for (int j = 0; j < 3; j++) {
                EXPECT_NEAR(got[j], ref.m[i][j], 2e-7)
                    << "rotation " << int(row.r) << " element " << i << "," << j;
            }
        }
        // Rotating a vector with the quaternion agrees with Vector3::rotate.
        Vector3<float> v(1, 2, 3);
        // Has to be computed before v.rotate(), which overwrites v.
        const Vector3<float> by_quaternion = q * v;
        v.rotate(row.r);
        EXPECT_NEAR((by_quaternion - v).length(), 0.0f, 2e-6f) << "rotation " << int(row.r);
    }
}

TEST(Rotation, OutOfRangeValuesApplyNothingAndRaise)
{
    const uint8_t bad[] = {44, 99, 100, 103, 255};
    // The values 100 and 103 sit right beside the user rotations 101 and 102, so a range check
    // that is off by one shows up here.
    for (uint8_t r : bad) {
        {
            ErrorWatch watch;
            Vector3<float> v(1, 2, 3);
            v.rotate(static_cast<Rotation>(r));
            EXPECT_EQ(v, Vector3<float>(1, 2, 3)) << int(r);
            EXPECT_TRUE(watch.raised_once(Kind::bad_rotation)) << int(r);
        }
        {
            ErrorWatch watch;
            Vector3<float> v(1, 2, 3);
            v.rotate_inverse(static_cast<Rotation>(r));
            EXPECT_EQ(v, Vector3<float>(1, 2, 3)) << int(r);
            EXPECT_TRUE(watch.raised_once(Kind::bad_rotation)) << int(r);
        }
        {
            ErrorWatch watch;
            // Not the identity to begin with, so the identity expected below proves that a bad
            // rotation overwrites the quaternion instead of leaving it alone.
            Quaternion q(0.5f, 0.5f, 0.5f, 0.5f);
            q.from_rotation(static_cast<Rotation>(r));
            EXPECT_EQ(q.q1, 1.0f);
            EXPECT_TRUE(Vector3<float>(q.q2, q.q3, q.q4).is_zero());
            EXPECT_TRUE(watch.raised_once(Kind::bad_rotation)) << int(r);
        }
    }
}

TEST(Rotation, ValidRotationsRaiseNothing)
{
    ErrorWatch watch;
    for (uint8_t r = 0; r < ROTATION_MAX; r++) {
        Vector3<float> v(1, 2, 3);
        v.rotate(static_cast<Rotation>(r));
        v.rotate_inverse(static_cast<Rotation>(r));
        Quaternion q;
        q.from_rotation(static_cast<Rotation>(r));
    }
    EXPECT_EQ(watch.raised(), 0u);
}

// A user rotation source that turns 101 by yaw 30 degrees and 102 by roll 10.
class FakeCustomRotations : public HK_CustomRotationHandler {
public:
    // Uses the same angles as quaternion(), so the test can hold the two results against each
    // other. Any rotation other than ROTATION_CUSTOM_1 gets the roll of 10 degrees.
    void rotate(Rotation r, Vector3<float> &v) override
    {
        Matrix3<float> m;
        m.from_euler(r == ROTATION_CUSTOM_1 ? 0.0f : 10.0f * HK_DEG_TO_RAD, 0.0f,
                     r == ROTATION_CUSTOM_1 ? 30.0f * HK_DEG_TO_RAD : 0.0f);
        v = m * v;
        calls++;
    }
    void quaternion(Rotation r, Quaternion &q) override
    {
        q.from_euler(r == ROTATION_CUSTOM_1 ? 0.0f : 10.0f * HK_DEG_TO_RAD, 0.0f,
                     r == ROTATION_CUSTOM_1 ? 30.0f * HK_DEG_TO_RAD : 0.0f);
        calls++;
    }
    int calls = 0;
};

TEST(Rotation, UserRotationsGoToTheHandlerAndInvert)
{
    {
        // Without a handler they leave the vector as it is, and raise nothing.
        ErrorWatch watch;
        Vector3<float> v(1, 2, 3);
        v.rotate(ROTATION_CUSTOM_1);
        EXPECT_EQ(v, Vector3<float>(1, 2, 3));
        EXPECT_EQ(watch.raised(), 0u);
    }
    FakeCustomRotations handler;
    hk_set_custom_rotation_handler(&handler);
    for (Rotation r : {ROTATION_CUSTOM_1, ROTATION_CUSTOM_2}) {
        Vector3<float> v(1, 2, 3);
        v.rotate(r);
        // Without this check a rotate() that did nothing would still pass the round trip below.
        EXPECT_NE(v, Vector3<float>(1, 2, 3));
        Quaternion q;
        q.from_rotation(r);
        EXPECT_NEAR((q * Vector3<float>(1, 2, 3) - v).length(), 0.0f, 1e-5f);
        // The fake supplies forward rotations only, so the inverse has to be worked out from
        // those.
        v.rotate_inverse(r);
        EXPECT_NEAR((v - Vector3<float>(1, 2, 3)).length(), 0.0f, 1e-5f);
    }
    EXPECT_GT(handler.calls, 0);
    // The handler is a local object and must be removed before it goes out of scope. The checks
    // above are EXPECTs, which do not return early; a failing ASSERT would skip this line.
    hk_set_custom_rotation_handler(nullptr);
}

} // namespace

// The square-root controller, its inverse, the kinematic limit of a
// direction and the stick exponential, against hand-computed values and
// against each other.
#include <cmath>

#include <gtest/gtest.h>

#include "core/control/KinematicShaping.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

TEST(SqrtController, Values)
{
    struct Case {
        const char *what;
        float error, p, lim, dt, expected;
    };
    // With p 2 and lim 4 the proportional part ends at error 4 / 2² = 1. Beyond it the output is
    // sqrt(2·lim·(error - 0.5)), which is 8.718 at error 10; at error 1 both forms give 2. A
    // positive dt caps the output at |error| / dt: 10 / 0.5 = 20 leaves 8.718 alone, while p 10 on
    // error 1 would give 10 and is cut to 1 / 0.5 = 2.
    const Case cases[] = {
        {"square-root region", 10.0f, 2.0f, 4.0f, 0.0f, sqrtf(2.0f * 4.0f * 9.5f)},
        {"dt clamp of 20 does not bite", 10.0f, 2.0f, 4.0f, 0.5f, sqrtf(2.0f * 4.0f * 9.5f)},
        {"linear region", 0.5f, 2.0f, 4.0f, 0.0f, 1.0f},
        {"negative square-root region", -10.0f, 2.0f, 4.0f, 0.0f, -sqrtf(2.0f * 4.0f * 9.5f)},
        {"both gains zero", 1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"p zero: pure square root", 1.0f, 0.0f, 2.0f, 0.0f, 2.0f},
        {"p zero, negative error", -1.0f, 0.0f, 2.0f, 0.0f, -2.0f},
        {"p zero, zero error", 0.0f, 0.0f, 2.0f, 0.0f, 0.0f},
        {"within the dt clamp", 0.01f, 10.0f, 0.0f, 0.1f, 0.1f},
        {"dt clamp bites", 1.0f, 10.0f, 0.0f, 0.5f, 2.0f},
        {"dt clamp bites negative", -1.0f, 10.0f, 0.0f, 0.5f, -2.0f},
        {"negative limit is proportional", 3.0f, 2.0f, -1.0f, 0.0f, 6.0f},
        {"boundary of the linear region", 1.0f, 2.0f, 4.0f, 0.0f, 2.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(sqrt_controller(c.error, c.p, c.lim, c.dt), c.expected, 1e-5f);
    }
}

TEST(SqrtController, IsContinuousAndMonotoneAcrossTheCrossOver)
{
    const float p = 2.0f, lim = 4.0f; // cross-over at error 1
    float last = sqrt_controller(-5.0f, p, lim, 0.0f);
    // Computing the error from an integer keeps rounding from building up over the 10000 steps.
    for (int i = -4999; i <= 5000; i++) {
        const float e = float(i) * 0.001f;
        const float r = sqrt_controller(e, p, lim, 0.0f);
        ASSERT_GE(r, last) << e;
        // The steepest slope is p, so a step of 0.001 moves the output by at most 0.002; the rest
        // is room for rounding.
        ASSERT_LT(r - last, 0.0021f) << e; // no jump at +-1
        last = r;
    }
}

TEST(InvSqrtController, InvertsTheController)
{
    struct Case {
        float p, D;
    };
    // The cross-over D / p² is 1 for the first pair and 40 for the second, so the errors land on
    // both branches. The last two pairs are the pure square root and the pure proportional case.
    const Case gains[] = {{2.0f, 4.0f}, {0.5f, 10.0f}, {0.0f, 3.0f}, {3.0f, 0.0f}};
    const float errors[] = {0.2f, 1.5f, 10.0f, 250.0f};
    for (const Case &g : gains) {
        for (float e : errors) {
            const float out = sqrt_controller(e, g.p, g.D, 0.0f);
            EXPECT_NEAR(inv_sqrt_controller(out, g.p, g.D), e, e * 1e-5f)
                << "p " << g.p << " D " << g.D << " error " << e;
            EXPECT_NEAR(inv_sqrt_controller(-out, g.p, g.D), -e, e * 1e-5f)
                << "negative, p " << g.p << " D " << g.D << " error " << e;
        }
    }
    // With both gains zero the controller gives 0 for a nonzero error too, so there is no error to
    // recover and the inverse returns 0.
    EXPECT_EQ(inv_sqrt_controller(5.0f, 0.0f, 0.0f), 0.0f);
}

TEST(KinematicLimit, Values)
{
    struct Case {
        const char *what;
        float x, y, z, max_xy, max_up, max_down, expected;
    };
    // The length of the direction does not count: (0, 0, 2) still gives 2. Each limit is divided
    // by its share of the unit vector and the smaller quotient wins: for (1, 0, 1) that is min(5 /
    // 0.707, 2 / 0.707) = 2.83. Positive z takes max_up, negative z max_down.
    const Case cases[] = {
        {"vertical limit binds", 1, 0, 1, 5, 2, 3, 2.0f * sqrtf(2.0f)},
        {"straight down", 0, 0, -1, 5, 2, 3, 3.0f},
        {"straight up", 0, 0, 2, 5, 2, 3, 2.0f},
        {"horizontal", 3, 4, 0, 5, 2, 3, 5.0f},
        {"horizontal limit binds", 1, 0, 0.1f, 5, 2, 3, 5.0f / (1.0f / sqrtf(1.01f))},
        {"negative limits are magnitudes", 0, 0, -1, -5, -2, -3, 3.0f},
        {"zero direction", 0, 0, 0, 5, 2, 3, 0.0f},
        {"zero limit", 1, 0, 0, 5, 0, 3, 0.0f},
        {"descending slope, down limit binds", 1, 0, -1, 5, 2, 3, 3.0f * sqrtf(2.0f)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(kinematic_limit(Vector3<float>(c.x, c.y, c.z), c.max_xy, c.max_up, c.max_down),
                    c.expected, 1e-5f);
    }
}

TEST(InputExpo, Values)
{
    struct Case {
        float input, expo, expected;
    };
    // The shaped value is (1 - expo)·x / (1 - expo·|x|): for 0.5 and 0.3 that is 0.35 / 0.85 =
    // 0.41176.
    const Case cases[] = {
        {0.5f, 0.3f, 0.41176471f}, {-0.5f, 0.3f, -0.41176471f}, {2.0f, 0.3f, 1.0f}, // clamped
        {-2.0f, 0.3f, -1.0f},      {0.5f, 0.96f, 0.5f}, // no shaping at 0.95 and above
        {0.5f, 0.0f, 0.5f},        {1.0f, 0.9f, 1.0f},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(input_expo(c.input, c.expo), c.expected, 1e-6f) << c.input << ", " << c.expo;
    }
    // Created after the table so that the count below covers just the NaN call.
    ControlErrorProbe probe;
    EXPECT_EQ(input_expo(NAN, 0.3f), 0.0f); // clamp's midpoint
    EXPECT_EQ(probe.constrain_nan(), 1u);
}

} // namespace

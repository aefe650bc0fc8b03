// QV_PID_2D and QV_P_2D: the integrator under a saturated direction and
// its length limit, the first step, non-finite input, the position
// controller's pull-back of its target and its limits.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/control/QV_PID_2D.hpp"
#include "core/control/QV_P_2D.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

TEST(QV_PID_2D, SetIntegratorIsLimitedToImax)
{
    QV_PID_2D pid(1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    pid.set_integrator(Vector2<float>(3.0f, 4.0f));
    // The limit applies to the length: (3, 4) has length 5 and is scaled by 1 / 5. Clamping each
    // axis to 1 would give (1, 1) and turn the vector.
    EXPECT_NEAR(pid.get_i().x, 0.6f, 1e-6f);
    EXPECT_NEAR(pid.get_i().y, 0.8f, 1e-6f);
    pid.reset_I();
    EXPECT_TRUE(pid.get_i().is_zero());
}

TEST(QV_PID_2D, FirstStepAndOutputTerms)
{
    QV_PID_2D pid(2.0f, 0.0f, 0.5f, 0.1f, 1.0f, 0.0f, 0.0f);
    const Vector2<float> out =
        pid.update_all(Vector2<float>(3.0f, -1.0f), Vector2<float>(1.0f, 0.0f), 0.01f);
    // P (2, -1)·2, FF (3, -1)·0.1, derivative 0 on the first step.
    EXPECT_NEAR(out.x, 4.0f + 0.3f, 1e-5f);
    EXPECT_NEAR(out.y, -2.0f - 0.1f, 1e-5f);
    EXPECT_TRUE(pid.get_derivative().is_zero());
    EXPECT_FLOAT_EQ(pid.get_pid_info_x().P, 4.0f);
    EXPECT_FLOAT_EQ(pid.get_pid_info_y().FF, -0.1f);
    EXPECT_FLOAT_EQ(pid.get_pid_info_x().actual, 1.0f);
    // Second step: the error moved by (-0.1, 0.2) in 0.01 s.
    pid.update_all(Vector2<float>(3.0f, -1.0f), Vector2<float>(1.1f, -0.2f), 0.01f);
    // The error went from (2, -1) to (1.9, -0.8). Divided by 0.01 that is (-10, 20), and D 0.5
    // makes the y term 10.
    EXPECT_NEAR(pid.get_derivative().x, -10.0f, 1e-3f);
    EXPECT_NEAR(pid.get_derivative().y, 20.0f, 1e-3f);
    EXPECT_NEAR(pid.get_pid_info_y().D, 10.0f, 1e-3f);
}

TEST(QV_PID_2D, IntegratorUnderASaturatedDirection)
{
    struct Case {
        const char *what;
        Vector2<float> error;
        // Direction in which the output is saturated; a zero vector means no limit.
        Vector2<float> limit;
        bool held;    // limit flags set
        float length; // integrator length after the step
    };
    // Integrator starts at (0.5, 0), I gain 10, dt 0.01: delta = error·0.1.
    const Case cases[] = {
        {"growing into the limit: held at its length", {1.0f, 0.0f}, {1.0f, 0.0f}, true, 0.5f},
        {"turning under the limit keeps the length", {1.0f, 1.0f}, {1.0f, 0.0f}, true, 0.5f},
        {"shrinking away from the limit", {-1.0f, 0.0f}, {1.0f, 0.0f}, false, 0.4f},
        {"no limit: grows", {1.0f, 0.0f}, {0.0f, 0.0f}, false, 0.6f},
        {"limit across the growth does not hold", {1.0f, 0.0f}, {0.0f, 1.0f}, false, 0.6f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QV_PID_2D pid(0.0f, 10.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f);
        pid.update_all(Vector2<float>(), Vector2<float>(), 0.01f); // start the filters
        // Set after the starting step so that the next one begins from exactly (0.5, 0).
        pid.set_integrator(Vector2<float>(0.5f, 0.0f));
        pid.update_all(c.error, Vector2<float>(), 0.01f, c.limit);
        EXPECT_EQ(pid.get_pid_info_x().limit, c.held);
        EXPECT_EQ(pid.get_pid_info_y().limit, c.held);
        // Growth with a component along the limit is held by length, not frozen: error (1, 1)
        // would give (0.6, 0.1), length 0.608, which is brought back to 0.5. Error (-1, 0)
        // shortens the integrator to 0.4. A limit at right angles to the error holds nothing, so
        // 0.6 is reached.
        EXPECT_NEAR(pid.get_i().length(), c.length, 1e-5f);
    }
}

TEST(QV_PID_2D, ZeroIGainKeepsTheIntegrator)
{
    QV_PID_2D pid(1.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f);
    pid.set_integrator(Vector2<float>(0.3f, 0.0f));
    pid.update_all(Vector2<float>(1.0f, 1.0f), Vector2<float>(), 0.01f);
    EXPECT_FLOAT_EQ(pid.get_i().x, 0.3f);
}

TEST(QV_PID_2D, NonFiniteInputChangesNothing)
{
    QV_PID_2D pid(1.0f, 1.0f, 0.1f, 0.0f, 5.0f, 5.0f, 5.0f);
    pid.update_all(Vector2<float>(1.0f, 2.0f), Vector2<float>(), 0.01f);
    const Vector2<float> error = pid.get_error();
    const Vector2<float> integrator = pid.get_i();
    // One non-finite component is enough to reject the whole vector.
    const Vector2<float> bad[] = {{NAN, 0.0f}, {0.0f, INFINITY}};
    for (const Vector2<float> &b : bad) {
        EXPECT_TRUE(pid.update_all(b, Vector2<float>(), 0.01f).is_zero());
        EXPECT_TRUE(pid.update_all(Vector2<float>(), b, 0.01f).is_zero());
    }
    // Created after the bad vectors, so the 1 it counts is the NaN dt.
    ControlErrorProbe probe;
    EXPECT_TRUE(pid.update_all(Vector2<float>(1.0f, 2.0f), Vector2<float>(), NAN).is_zero());
    EXPECT_EQ(probe.invalid_arguments(), 1u);
    EXPECT_EQ(pid.get_error(), error);
    EXPECT_EQ(pid.get_i(), integrator);
}

TEST(QV_PID_2D, SlewRateIsMeasuredNotApplied)
{
    QV_PID_2D pid(1.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f);
    float out_x = 0.0f;
    for (int i = 0; i < 100; i++) {
        // The target flips sign every five steps, a jump of 6 within 0.01 s, which gives the slew
        // measurement something to see. With P 1 and the other gains 0, an output equal to the
        // target shows that no gain is reduced.
        const float target = (i / 5 % 2) ? 3.0f : -3.0f;
        out_x = pid.update_all(Vector2<float>(target, 0.0f), Vector2<float>(), 0.01f).x;
        EXPECT_FLOAT_EQ(out_x, target); // full gain throughout
    }
    EXPECT_GT(pid.get_pid_info_x().slew_rate, 0.0f);
    // Both axes report one common slew rate.
    EXPECT_EQ(pid.get_pid_info_x().slew_rate, pid.get_pid_info_y().slew_rate);
}

TEST(QV_PID_2D, ParameterTable)
{
    const char *names[] = {"P", "I", "IMAX", "FLTE", "D", "FLTD", "FF"};
    // In table order, not constructor order: the constructor takes P, I, D, FF, IMAX, FLTE, FLTD,
    // so its arguments 1 to 7 appear here as 1, 2, 5, 6, 3, 7, 4.
    const float values[] = {1.0f, 2.0f, 5.0f, 6.0f, 3.0f, 7.0f, 4.0f};
    QV_PID_2D pid(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    ASSERT_EQ(QV_PID_2D::PARAM_COUNT, 7);
    for (uint8_t i = 0; i < QV_PID_2D::PARAM_COUNT; i++) {
        const HK_ControlParamInfo &e = QV_PID_2D::PARAM_TABLE[i];
        EXPECT_EQ(e.index, i);
        EXPECT_STREQ(e.name, names[i]);
        float v;
        memcpy(&v, reinterpret_cast<const char *>(&pid) + e.offset, sizeof(v));
        EXPECT_EQ(v, values[i]) << names[i];
    }
}

TEST(QV_P_2D, TargetIsPulledBackWithinTheErrorLimit)
{
    QV_P_2D p(1.0f);
    p.set_limits(2.0f, 0.0f, 0.0f);
    EXPECT_FLOAT_EQ(p.error_max(), 2.0f);
    float tx = 13.0f, ty = 4.0f; // 5 m from (10, 0) along (0.6, 0.8)
    // update_all writes the target back. With P 1 and output limit 2 the error may be 2 long, so
    // (3, 4) shrinks to (1.2, 1.6) and the target becomes (11.2, 1.6); the caller's target cannot
    // run away from the position.
    const Vector2<float> out = p.update_all(tx, ty, Vector2<float>(10.0f, 0.0f));
    EXPECT_NEAR(tx, 10.0f + 1.2f, 1e-5f);
    EXPECT_NEAR(ty, 1.6f, 1e-5f);
    EXPECT_NEAR(out.length(), 2.0f, 1e-5f);
    EXPECT_NEAR(out.x / out.y, 0.75f, 1e-5f);

    // Within the limit nothing moves.
    float nx = 11.0f, ny = 0.0f;
    p.update_all(nx, ny, Vector2<float>(10.0f, 0.0f));
    EXPECT_EQ(nx, 11.0f);
    EXPECT_EQ(ny, 0.0f);
}

TEST(QV_P_2D, SetLimits)
{
    struct Case {
        const char *what;
        float p, output_max, D_max, D2_max;
        float D1, error_max;
    };
    // The derivative limit is the smaller of D_max and D2_max / p: 4 / 2 = 2 beats 10, while 40 /
    // 2 = 20 loses to 1. A D_max of 0 is not replaced by D2_max. Without a derivative limit the
    // error limit is output_max / p, and an error limit of 0 means none.
    const Case cases[] = {
        {"no derivative limits", 1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 2.0f},
        {"zero derivative limit stays zero", 1.0f, 2.0f, 0.0f, 5.0f, 0.0f, 2.0f},
        {"second derivative binds", 2.0f, 0.0f, 10.0f, 4.0f, 2.0f, 0.0f},
        {"first derivative binds", 2.0f, 0.0f, 1.0f, 40.0f, 1.0f, 0.0f},
        // Output 3 with p 1, D 1 is beyond the cross-over (1): the
        // square-root stopping distance 0.5 + 9/2.
        {"square-root region", 1.0f, 3.0f, 1.0f, 0.0f, 1.0f, 5.0f},
        {"no gain: no error limit", 0.0f, 3.0f, 1.0f, 2.0f, 1.0f, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QV_P_2D p(c.p);
        p.set_limits(c.output_max, c.D_max, c.D2_max);
        EXPECT_FLOAT_EQ(p.derivative_max(), c.D1);
        EXPECT_FLOAT_EQ(p.error_max(), c.error_max);
    }
}

TEST(QV_P_2D, OutputNeverExceedsItsMaximum)
{
    QV_P_2D p(0.8f);
    p.set_limits(3.0f, 1.5f, 4.0f);
    // Growing by a factor covers short and long errors in few steps, on both sides of the
    // cross-over at 1.5 / 0.8² = 2.34.
    for (float d = 0.1f; d < 200.0f; d *= 1.3f) {
        // Set anew for each distance, since update_all may pull the target back.
        float tx = d, ty = -0.5f * d;
        const Vector2<float> out = p.update_all(tx, ty, Vector2<float>());
        EXPECT_LE(out.length(), 3.0f * (1.0f + 1e-5f)) << d;
    }
}

} // namespace

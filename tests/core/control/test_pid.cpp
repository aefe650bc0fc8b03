// QV_PID and QV_P: the first steps after construction, the integrator
// under limits, PDMX scaling, dt 0, non-finite input, the filter reset
// and a closed-loop step response against the analytic one.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/control/QV_P.hpp"
#include "core/control/QV_PID.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

// A controller with the given P, I, D and IMAX, no filters, no slew limit.
struct PidFixture {
    // The zeros passed on are FF, the target, error and derivative filter cutoffs and SMAX. The
    // default IMAX of 10 is far above what the tests relying on it integrate, so it clamps nothing
    // there.
    explicit PidFixture(float p, float i = 0.0f, float d = 0.0f, float imax = 10.0f)
        : pid(p, i, d, 0.0f, imax, 0.0f, 0.0f, 0.0f, 0.0f)
    {
    }
    QV_PID pid;
};

TEST(QV_PID, FirstStepsAfterConstruction)
{
    // With P 1 and no filters the output equals the error from the first call on. That call sets
    // the reset flag; the second has an earlier error to difference, and an unchanged error gives
    // derivative 0.
    PidFixture f(1.0f);
    EXPECT_FLOAT_EQ(f.pid.update_all(2.0f, 0.0f, 0.01f), 2.0f);
    EXPECT_TRUE(f.pid.get_pid_info().reset);
    EXPECT_FLOAT_EQ(f.pid.update_all(2.0f, 0.0f, 0.01f), 2.0f);
    EXPECT_EQ(f.pid.get_derivative(), 0.0f);
    EXPECT_FALSE(f.pid.get_pid_info().reset);
    const HK_PIDInfo &info = f.pid.get_pid_info();
    EXPECT_FLOAT_EQ(info.target, 2.0f);
    EXPECT_FLOAT_EQ(info.actual, 0.0f);
    EXPECT_FLOAT_EQ(info.error, 2.0f);
    EXPECT_FLOAT_EQ(info.P, 2.0f);
    EXPECT_FLOAT_EQ(info.Dmod, 1.0f);
}

TEST(QV_PID, ZeroIGainKeepsTheIntegratorAtZero)
{
    struct Case {
        bool limit;
        bool reset_first;
    };
    // The error is 2 in every step, so a single integration would show. Zero is expected for each
    // mix of the limit flag and a reset just before the step.
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case &c : cases) {
        PidFixture f(1.0f, 0.0f);
        for (int i = 0; i < 5; i++) {
            if (c.reset_first) {
                f.pid.reset_I();
            }
            f.pid.update_all(3.0f, 1.0f, 0.01f, c.limit);
            EXPECT_EQ(f.pid.get_i(), 0.0f);
        }
    }
}

TEST(QV_PID, IntegratorUnderTheLimitFlag)
{
    struct Case {
        const char *what;
        float error;
        bool limit;
        float expected_change;
    };
    // Starting integrator 0.5 (I gain 10, dt 0.01: change = error·0.1).
    const Case cases[] = {
        {"limited, error would grow it: held", 1.0f, true, 0.0f},
        {"limited, error shrinks it: lowered", -1.0f, true, -0.1f},
        {"not limited: grows", 1.0f, false, 0.1f},
        {"not limited: shrinks", -1.0f, false, -0.1f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PidFixture f(0.0f, 10.0f);
        // Error 0 adds nothing in the starting step, so the 0.5 comes from the five steps below,
        // each 1·10·0.01 = 0.1.
        f.pid.update_all(0.0f, 0.0f, 0.01f); // start the filters
        for (int i = 0; i < 5; i++) {
            f.pid.update_all(1.0f, 0.0f, 0.01f); // integrator to 0.5
        }
        ASSERT_NEAR(f.pid.get_i(), 0.5f, 1e-6f);
        // The flag blocks growth but not shrinking: error -1 still takes 0.5 to 0.4, so the
        // integrator can unwind while the output is limited.
        f.pid.update_all(c.error, 0.0f, 0.01f, c.limit);
        EXPECT_NEAR(f.pid.get_i(), 0.5f + c.expected_change, 1e-6f);
        EXPECT_EQ(f.pid.get_pid_info().limit, c.limit);
    }
}

TEST(QV_PID, IntegratorIsHeldWithinImax)
{
    const float imaxes[] = {0.3f, -0.3f}; // a negative limit counts as its magnitude
    for (float imax : imaxes) {
        PidFixture f(0.0f, 100.0f, 0.0f, imax);
        // One step would add 5·100·0.01 = 5 against a limit of 0.3, so the clamp is reached at
        // once and the other steps show that it holds. The second loop drives the integrator from
        // one limit to the other.
        for (int i = 0; i < 100; i++) {
            f.pid.update_all(5.0f, 0.0f, 0.01f);
        }
        EXPECT_FLOAT_EQ(f.pid.get_i(), 0.3f) << imax;
        for (int i = 0; i < 100; i++) {
            f.pid.update_all(-5.0f, 0.0f, 0.01f);
        }
        EXPECT_FLOAT_EQ(f.pid.get_i(), -0.3f) << imax;
    }
}

TEST(QV_PID, ResetIIsReportedOnceInTheNextStep)
{
    PidFixture f(1.0f, 1.0f);
    f.pid.update_all(1.0f, 0.0f, 0.01f);
    f.pid.reset_I();
    f.pid.update_all(1.0f, 0.0f, 0.01f);
    // The reset is marked in the info of the step that follows it and cleared by the one after, so
    // a logger sees it exactly once.
    EXPECT_TRUE(f.pid.get_pid_info().I_term_set);
    f.pid.update_all(1.0f, 0.0f, 0.01f);
    EXPECT_FALSE(f.pid.get_pid_info().I_term_set);
}

TEST(QV_PID, PdmxScalesPAndDTogether)
{
    // P term 0.8 and D term 0.2 (D gain 0.1 on an error rising 0.02 per
    // 0.01 s) sum to 1.0, twice PDMX.
    QV_PID pid(1.0f, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    pid.set_pdmax(0.5f);
    pid.update_all(0.78f, 0.0f, 0.01f); // start: error 0.78, derivative 0
    pid.update_all(0.80f, 0.0f, 0.01f); // error 0.8, derivative 2 -> D 0.2
    const HK_PIDInfo &info = pid.get_pid_info();
    // The sum 1.0 is over PDMX 0.5, so both terms are multiplied by 0.5 / 1.0. Scaling them
    // together keeps their 4 : 1 ratio, which clamping one of them would not.
    EXPECT_NEAR(info.P, 0.4f, 1e-5f);
    EXPECT_NEAR(info.D, 0.1f, 1e-5f);
    EXPECT_TRUE(info.PD_limit);

    // Below the limit nothing is scaled.
    pid.set_pdmax(2.0f);
    // The error rises by 0.02 again, so D is 0.2 and the sum 1.02 stays below 2.
    pid.update_all(0.82f, 0.0f, 0.01f);
    EXPECT_NEAR(pid.get_pid_info().P, 0.82f, 1e-5f);
    EXPECT_FALSE(pid.get_pid_info().PD_limit);
}

TEST(QV_PID, ZeroDtWithFilters)
{
    QV_PID pid(1.0f, 5.0f, 0.1f, 0.0f, 10.0f, 5.0f, 5.0f, 5.0f, 0.0f);
    pid.update_all(1.0f, 0.0f, 0.01f);
    pid.update_all(2.0f, 0.0f, 0.01f);
    pid.update_all(3.0f, 0.5f, 0.01f);
    ASSERT_NE(pid.get_i(), 0.0f);
    const float target = pid.get_target();
    const float error = pid.get_error();
    const float derivative = pid.get_derivative();
    const float target_rate = pid.get_target_rate();
    ControlErrorProbe probe;
    // The new target and measurement are far from the last ones, so any use of them would show in
    // the saved values. A dt of 0 clears the integrator, leaves the filtered state alone and is
    // not reported as an invalid argument.
    pid.update_all(10.0f, -4.0f, 0.0f);
    EXPECT_EQ(pid.get_i(), 0.0f);
    EXPECT_EQ(pid.get_target(), target);
    EXPECT_EQ(pid.get_error(), error);
    EXPECT_EQ(pid.get_derivative(), derivative);
    EXPECT_EQ(pid.get_target_rate(), target_rate);
    EXPECT_TRUE(probe.none());
}

TEST(QV_PID, NonFiniteInputChangesNothing)
{
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (float b : bad) {
        PidFixture f(1.0f, 1.0f);
        f.pid.update_all(1.0f, 0.0f, 0.01f);
        HK_PIDInfo before;
        // memcpy takes the padding bytes along, which the memcmp below compares too; a plain
        // struct assignment need not copy them.
        memcpy(&before, &f.pid.get_pid_info(), sizeof(before));
        const float i_before = f.pid.get_i();
        EXPECT_EQ(f.pid.update_all(b, 0.0f, 0.01f), 0.0f);
        EXPECT_EQ(f.pid.update_all(1.0f, b, 0.01f), 0.0f);
        // Created after the calls with a bad target and a bad measurement, so the count of 1
        // belongs to the non-finite dt.
        ControlErrorProbe probe;
        EXPECT_EQ(f.pid.update_all(1.0f, 0.0f, b), 0.0f);
        EXPECT_EQ(probe.invalid_arguments(), 1u);
        EXPECT_EQ(memcmp(&before, &f.pid.get_pid_info(), sizeof(before)), 0);
        EXPECT_EQ(f.pid.get_i(), i_before);
    }
}

TEST(QV_PID, FilterResetRestartsFromTheRawError)
{
    QV_PID pid(1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 2.0f, 2.0f, 2.0f, 0.0f);
    for (int i = 0; i < 20; i++) {
        pid.update_all(float(i), 0.0f, 0.01f);
    }
    // The ramp has left the three filters behind their input. After the request the next step has
    // to work from the raw error 7 - 2 = 5, with the derivative and the target rate back at 0.
    pid.request_filter_reset();
    EXPECT_FLOAT_EQ(pid.update_all(7.0f, 2.0f, 0.01f), 5.0f);
    EXPECT_TRUE(pid.get_pid_info().reset);
    EXPECT_EQ(pid.get_derivative(), 0.0f);
    EXPECT_EQ(pid.get_target_rate(), 0.0f);
}

TEST(QV_PID, FeedForwardTerms)
{
    QV_PID pid(0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.2f);
    pid.update_all(1.0f, 0.0f, 0.01f);
    pid.update_all(1.1f, 0.0f, 0.01f); // target rate 10/s
    EXPECT_NEAR(pid.get_ff(), 0.55f + 2.0f, 1e-4f);
    EXPECT_NEAR(pid.get_pid_info().DFF, 2.0f, 1e-4f);
}

TEST(QV_PID, NegativeFilterCutoffReportsAndActsAsNone)
{
    QV_PID pid(1.0f, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f);
    // Starting at 0 gives a filter something to smooth: an active one would not reach 3 in the
    // next step.
    pid.update_all(0.0f, 0.0f, 0.01f);
    ControlErrorProbe probe;
    EXPECT_FLOAT_EQ(pid.update_all(3.0f, 0.0f, 0.01f), 3.0f);
    EXPECT_GT(probe.invalid_arguments(), 0u);
}

TEST(QV_PID, ClosedLoopStepResponseOfAnIntegratorPlant)
{
    // Plant x' = u with a P controller: x(t) = 1 - exp(-kP t). With the
    // forward-Euler plant the discrete solution is 1 - (1 - kP dt)^n.
    const float kp = 2.0f, dt = 0.01f;
    PidFixture f(kp);
    float x = 0.0f;
    for (int n = 1; n <= 100; n++) {
        x += f.pid.update_all(1.0f, x, dt) * dt;
        const double expected = 1.0 - std::pow(1.0 - double(kp) * double(dt), n);
        ASSERT_NEAR(x, expected, 1e-5) << "step " << n;
    }
    // The discrete result 1 - 0.98^100 = 0.8674 and the continuous 0.8647 differ by 0.0027 through
    // the step size alone, hence the wider tolerance.
    EXPECT_NEAR(x, 1.0 - std::exp(-2.0), 0.01);
}

TEST(QV_PID, ParameterTableIndicesAndOffsets)
{
    struct Row {
        uint8_t index;
        const char *name;
        bool ctor_default;
    };
    const Row rows[] = {{0, "P", true},      {1, "I", true},     {2, "D", true},
                        {4, "FF", true},     {5, "IMAX", true},  {9, "FLTT", true},
                        {10, "FLTE", true},  {11, "FLTD", true}, {12, "SMAX", true},
                        {13, "PDMX", false}, {14, "D_FF", true}};
    // The loop below indexes rows by PARAM_COUNT, so a longer table must stop the test here.
    ASSERT_EQ(QV_PID::PARAM_COUNT, sizeof(rows) / sizeof(rows[0]));
    // Each entry's offset reaches the value the constructor stored.
    QV_PID pid(0.5f, 1.5f, 2.5f, 4.5f, 5.5f, 9.5f, 10.5f, 11.5f, 12.5f, 1.0f, 14.5f);
    const char *base = reinterpret_cast<const char *>(&pid);
    for (uint8_t i = 0; i < QV_PID::PARAM_COUNT; i++) {
        const HK_ControlParamInfo &e = QV_PID::PARAM_TABLE[i];
        EXPECT_EQ(e.index, rows[i].index);
        EXPECT_STREQ(e.name, rows[i].name);
        EXPECT_EQ(e.default_from_ctor, rows[i].ctor_default);
        float value;
        memcpy(&value, base + e.offset, sizeof(value));
        // The constructor got index + 0.5 for its table parameters, so a swapped offset would
        // yield another parameter's value: FF at index 4 must read 4.5. PDMX has no constructor
        // argument and starts at 0.
        const float expected = rows[i].ctor_default ? float(rows[i].index) + 0.5f : 0.0f;
        EXPECT_EQ(value, expected) << e.name;
    }
}

TEST(QV_P, ProportionalAndTable)
{
    QV_P p(0.7f);
    EXPECT_FLOAT_EQ(p.get_p(2.0f), 1.4f);
    EXPECT_FLOAT_EQ(p.get_p(-1.0f), -0.7f);
    ASSERT_EQ(QV_P::PARAM_COUNT, 1);
    EXPECT_STREQ(QV_P::PARAM_TABLE[0].name, "P");
    EXPECT_EQ(QV_P::PARAM_TABLE[0].index, 0);
}

} // namespace

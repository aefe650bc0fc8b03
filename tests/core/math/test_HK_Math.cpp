/*
 * Pins the edge behaviour of the scalar helpers: which end of a wrapped range is kept, what
 * out-of-range or NaN input turns into, and which bad inputs raise an internal error. The error
 * checks create an ErrorWatch before the call under test and then ask it what was raised, so that
 * order has to be kept.
 */
#include "core/math/HK_Math.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/core/math/ErrorWatch.hpp"

namespace {

using Kind = HK_InternalError::error_t;

TEST(HKMath, FloatWrapping)
{
    struct Case {
        float (*fn)(float);
        const char *name;
        float in;
        float expected;
    };
    // The 180 forms keep the upper end and fold the lower one onto it, while the 360 forms keep 0
    // and fold 360 onto it.
    const Case cases[] = {
        {wrap_180, "wrap_180", 180.0f, 180.0f},
        {wrap_180, "wrap_180", -180.0f, 180.0f},
        {wrap_180, "wrap_180", 181.0f, -179.0f},
        {wrap_180, "wrap_180", -541.0f, 179.0f},
        {wrap_360, "wrap_360", -0.5f, 359.5f},
        {wrap_360, "wrap_360", 360.0f, 0.0f},
        {wrap_360, "wrap_360", 725.0f, 5.0f},
        {wrap_360_cd, "wrap_360_cd", -100.0f, 35900.0f},
        {wrap_180_cd, "wrap_180_cd", 18000.0f, 18000.0f},
        {wrap_180_cd, "wrap_180_cd", 18001.0f, -17999.0f},
        {wrap_2PI, "wrap_2PI", -1.0f, HK_2PI - 1.0f},
        {wrap_PI, "wrap_PI", HK_PI + 0.5f, -HK_PI + 0.5f},
        {wrap_PI, "wrap_PI", -HK_PI, HK_PI},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(c.fn(c.in), c.expected, 2e-5f) << c.name << "(" << c.in << ")";
    }
}

TEST(HKMath, IntegerWrapping)
{
    struct Case {
        int32_t in;
        int32_t wrapped_360;
        int32_t wrapped_180;
    };
    // The last input is the lowest int32_t, which cannot be negated without overflow. It lies
    // 11648 below -59652 whole turns of 36000, so it wraps to 36000 - 11648 = 24352, or -11648 in
    // the signed form.
    const Case cases[] = {
        {18000, 18000, 18000}, {-18000, 18000, 18000}, {18001, 18001, -17999},
        {-1, 35999, -1},       {72000, 0, 0},          {-2147483647 - 1, 24352, 24352 - 36000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wrap_360_cd(c.in), c.wrapped_360) << c.in;
        EXPECT_EQ(wrap_180_cd(c.in), c.wrapped_180) << c.in;
    }
}

TEST(HKMath, IntegerClamps)
{
    EXPECT_EQ(constrain_value<int32_t>(-5, 0, 10), 0);
    EXPECT_EQ(constrain_value<int32_t>(15, 0, 10), 10);
    EXPECT_EQ(constrain_value<uint16_t>(7, 3, 9), 7);
    EXPECT_EQ(constrain_value<int16_t>(-32768, -100, 100), -100);
    EXPECT_EQ(constrain_value<uint32_t>(4000000000u, 0u, 5u), 5u);
}

TEST(HKMath, FloatClampCatchesNaN)
{
    {
        ErrorWatch watch;
        // NaN compares false with both limits, so a plain clamp could let it through. Here it
        // gives the middle, (2 + 4) / 2 = 3, and the error carries the line number passed in.
        EXPECT_EQ(constrain_value_line(NAN, 2.0f, 4.0f, 321), 3.0f);
        EXPECT_TRUE(watch.raised_once(Kind::cnstring_nan));
        EXPECT_EQ(HK::internalerror().last_error_line(), 321);
    }
    ErrorWatch watch;
    EXPECT_EQ(HK_CONSTRAIN_FLOAT(5.0f, 2.0f, 4.0f), 4.0f);
    EXPECT_EQ(HK_CONSTRAIN_FLOAT(-5.0f, 2.0f, 4.0f), 2.0f);
    EXPECT_EQ(HK_CONSTRAIN_FLOAT(INFINITY, 2.0f, 4.0f), 4.0f);
    EXPECT_EQ(watch.raised(), 0u);
}

TEST(HKMath, SafeFunctionsAndConversions)
{
    EXPECT_EQ(safe_asin(1.0000001f), HK_PI_2);
    EXPECT_EQ(safe_asin(-3.0f), -HK_PI_2);
    EXPECT_EQ(safe_asin(NAN), 0.0f);
    EXPECT_NEAR(safe_asin(0.5f), 0.52359878f, 1e-7f);
    EXPECT_EQ(safe_sqrt(-1.0f), 0.0f);
    EXPECT_EQ(safe_sqrt(9.0f), 3.0f);

    struct Case {
        float in;
        int16_t as_int16;
        uint16_t as_uint16;
    };
    // Out-of-range values stop at the limits of the type, and fractions are cut towards zero, so
    // -12.9 gives -12, not -13.
    const Case cases[] = {
        {-5.0f, -5, 0},           {40000.0f, 32767, 40000}, {-40000.0f, -32768, 0},
        {70000.0f, 32767, 65535}, {12.9f, 12, 12},          {-12.9f, -12, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(float_to_int16(c.in), c.as_int16) << c.in;
        EXPECT_EQ(float_to_uint16(c.in), c.as_uint16) << c.in;
    }
}

TEST(HKMath, LinearInterpolate)
{
    struct Case {
        float low_out, high_out, v, v_low, v_high, expected;
    };
    const Case cases[] = {
        {0, 10, 5, 10, 0, 5},   // bounds given high to low
        {0, 10, 20, 0, 10, 10}, // above the range
        {0, 10, -1, 0, 10, 0},  // below the range
        {0, 10, 2.5f, 0, 10, 2.5f}, {100, 200, 1, 0, 4, 125},
        {0, 10, 1, 10, 0, 9}, // swapped bounds swap the outputs too
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(linear_interpolate(c.low_out, c.high_out, c.v, c.v_low, c.v_high), c.expected,
                    1e-5f)
            << c.v;
    }
}

TEST(HKMath, LowPassAlpha)
{
    struct Case {
        float dt_s, cutoff_hz, expected;
        bool raises;
    };
    const Case cases[] = {
        {0.01f, 0.0f, 1.0f, false},
        {0.0f, 10.0f, 0.0f, false},
        {0.01f, -1.0f, 1.0f, true},
        {-0.01f, 10.0f, 1.0f, true},
        {0.01f, 10.0f, 0.01f / (0.01f + 1.0f / (HK_2PI * 10.0f)), false},
        {0.0025f, 20.0f, 0.0025f / (0.0025f + 1.0f / (HK_2PI * 20.0f)), false},
    };
    for (const Case &c : cases) {
        ErrorWatch watch;
        // Alpha is dt / (dt + 1 / (2 pi f)), about 0.386 for 0.01 s at 10 Hz. A zero cutoff gives
        // 1 and a zero step gives 0, both without an error; a negative value of either gives 1 and
        // raises one.
        EXPECT_NEAR(calc_lowpass_alpha_dt(c.dt_s, c.cutoff_hz), c.expected, 1e-6f);
        EXPECT_EQ(watch.raised_once(Kind::invalid_arguments), c.raises) << c.dt_s;
        if (!c.raises) {
            EXPECT_EQ(watch.raised(), 0u);
        }
    }
}

TEST(HKMath, EqualityUsesSinglePrecisionEpsilon)
{
    // The tolerance is an absolute FLT_EPSILON, compared strictly: the step above 0.5 is about
    // 6e-8 and passes, but the step above 1.0 equals the limit and fails.
    EXPECT_TRUE(is_equal(0.5f, 0.5f + 6e-8f));
    EXPECT_FALSE(is_equal(1.0f, 1.0f + 1.2e-7f)); // one step of 1.0 is FLT_EPSILON itself
    EXPECT_FALSE(is_equal(0.0f, 1.2e-7f));
    EXPECT_TRUE(is_zero(1.1e-7f));
    EXPECT_FALSE(is_zero(-1.2e-7f));
    EXPECT_TRUE(is_equal(5, 5));
    EXPECT_FALSE(is_equal(5, 6));
}

TEST(HKMath, Random16SpreadsOverTheRange)
{
    std::set<uint16_t> seen;
    for (int i = 0; i < 2000; i++) {
        seen.insert(get_random16());
    }
    // Among 65536 values, 2000 even draws repeat about 30 times, so a limit that allows 99 repeats
    // leaves room for chance.
    EXPECT_GT(seen.size(), 1900u);
}

} // namespace

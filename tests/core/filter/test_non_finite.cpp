// The filters against one bad sample: a NaN or infinity is dropped with
// "invalid arguments" and the filter goes on exactly as a twin that never
// saw it; a state that overflows restarts from the next finite sample. And
// the biquad across a change of design: a steady input stays steady.
#include <cfloat>
#include <cmath>

#include <gtest/gtest.h>

#include "core/filter/LowPassFilter.hpp"
#include "core/filter/LowPassFilter2p.hpp"
#include "core/filter/NotchFilter.hpp"
#include "core/math/Vector3.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

// One filter behind a common call, so the cases below run on each kind.
struct AnyFilter {
    enum Kind { FIRST_ORDER, BIQUAD, NOTCH } kind;
    LowPassFilter<float> lpf{20.0f};
    LowPassFilter2p<float> lpf2p{1000.0f, 50.0f};
    NotchFilter<float> notch;

    explicit AnyFilter(Kind k) : kind(k)
    {
        float A, Q;
        NotchFilter<float>::calculate_A_and_Q(80.0f, 40.0f, 40.0f, A, Q);
        notch.init_with_A_and_Q(1000.0f, 80.0f, A, Q);
    }
    float apply(float x)
    {
        switch (kind) {
        case FIRST_ORDER:
            return lpf.apply(x, 0.001f);
        case BIQUAD:
            return lpf2p.apply(x);
        case NOTCH:
        default:
            return notch.apply(x);
        }
    }
};

// A test signal: a slow sine with an offset.
float signal(int i)
{
    return 2.0f + sinf(0.05f * float(i));
}

TEST(FilterNonFinite, BadSampleIsDroppedAndTheStateKept)
{
    const AnyFilter::Kind kinds[] = {AnyFilter::FIRST_ORDER, AnyFilter::BIQUAD, AnyFilter::NOTCH};
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (AnyFilter::Kind kind : kinds) {
        for (float b : bad) {
            SCOPED_TRACE(testing::Message() << "filter " << int(kind) << ", sample " << b);
            AnyFilter f(kind), twin(kind);
            float last = 0.0f;
            for (int i = 0; i < 100; i++) {
                last = f.apply(signal(i));
                twin.apply(signal(i));
            }
            ControlErrorProbe probe;
            EXPECT_EQ(f.apply(b), last);
            EXPECT_EQ(probe.invalid_arguments(), 1u);
            for (int i = 100; i < 200; i++) {
                ASSERT_EQ(f.apply(signal(i)), twin.apply(signal(i))) << i;
            }
        }
    }
}

TEST(FilterNonFinite, OverflowedStateRestartsFromTheNextSample)
{
    // FLT_MAX is finite, but the biquad's delay line (the sample over
    // 1 + a1 + a2, about 0.02 here) and the first-order blend overflow.
    const AnyFilter::Kind kinds[] = {AnyFilter::FIRST_ORDER, AnyFilter::BIQUAD, AnyFilter::NOTCH};
    for (AnyFilter::Kind kind : kinds) {
        SCOPED_TRACE(testing::Message() << "filter " << int(kind));
        AnyFilter f(kind);
        f.apply(-FLT_MAX);
        f.apply(FLT_MAX);
        f.apply(FLT_MAX);
        float out = 0.0f;
        for (int i = 0; i < 2000; i++) {
            out = f.apply(1.0f);
            ASSERT_TRUE(std::isfinite(out)) << i;
        }
        EXPECT_NEAR(out, 1.0f, 1e-4f);
    }
}

TEST(FilterNonFinite, VectorSampleWithOneBadComponentIsDropped)
{
    LowPassFilter2p<Vector3<float>> f(1000.0f, 50.0f);
    Vector3<float> last;
    for (int i = 0; i < 50; i++) {
        last = f.apply(Vector3<float>(1.0f, 2.0f, 3.0f));
    }
    ControlErrorProbe probe;
    const Vector3<float> out = f.apply(Vector3<float>(1.0f, NAN, 3.0f));
    EXPECT_EQ(probe.invalid_arguments(), 1u);
    EXPECT_EQ(out.x, last.x);
    EXPECT_EQ(out.y, last.y);
    EXPECT_EQ(out.z, last.z);
    const Vector3<float> next = f.apply(Vector3<float>(1.0f, 2.0f, 3.0f));
    EXPECT_NEAR(next.y, 2.0f, 1e-4f);
}

TEST(LowPassFilter2pDesignChange, SteadyInputStaysSteady)
{
    struct Case {
        float from_rate_hz, from_cutoff_hz, to_rate_hz, to_cutoff_hz;
    };
    const Case cases[] = {
        {1000.0f, 50.0f, 100.0f, 20.0f},
        {100.0f, 20.0f, 1000.0f, 50.0f},
        {1000.0f, 50.0f, 1000.0f, 5.0f},
        {400.0f, 100.0f, 400.0f, 150.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from_rate_hz << "/" << c.from_cutoff_hz << " -> "
                                        << c.to_rate_hz << "/" << c.to_cutoff_hz);
        LowPassFilter2p<float> f(c.from_rate_hz, c.from_cutoff_hz);
        for (int i = 0; i < 200; i++) {
            f.apply(5.0f);
        }
        f.set_cutoff_frequency(c.to_rate_hz, c.to_cutoff_hz);
        // At a cutoff of 0.005 of the rate the delay line holds about 4000
        // times the signal, so its rounding shows in the fifth digit.
        for (int i = 0; i < 50; i++) {
            ASSERT_NEAR(f.apply(5.0f), 5.0f, 1e-3f) << i;
        }
    }
}

TEST(LowPassFilter2pDesignChange, TheSameDesignAgainLeavesAResponseAlone)
{
    // Users retune every loop with the measured sample rate; while the
    // rate holds, a step response must be exactly the untouched filter's.
    LowPassFilter2p<float> plain(1000.0f, 4.0f);
    LowPassFilter2p<float> retuned(1000.0f, 4.0f);
    plain.apply(0.0f);
    retuned.apply(0.0f);
    for (int i = 0; i < 500; i++) {
        retuned.set_cutoff_frequency(1000.0f, 4.0f);
        ASSERT_EQ(retuned.apply(1.0f), plain.apply(1.0f)) << i;
    }
}

} // namespace

// First- and second-order low-pass filters: the pass-through and start-up
// cases, bad arguments, and the biquad against its analytic frequency
// response.
#include <cmath>

#include <gtest/gtest.h>

#include "core/filter/LowPassFilter.hpp"
#include "core/filter/LowPassFilter2p.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

// Feeds short sample sequences to the first-order and second-order low-pass filters and compares
// the outputs with values worked out in closed form. The first-order filter is given dt with each
// sample, while the biquad gets its sample rate when it is built. Both normally adopt the first
// sample as their state, so a test that needs a start from rest has to set that up first. In the
// table tests the probe is made before the filter, so a report from the constructor counts too.
TEST(LowPassFilter, PassThroughAndStartUpCases)
{
    struct Case {
        const char *what;
        float cutoff_hz;
        float dt_s;
        float expected_second; // output after samples 1 then 3
        bool error;
    };
    // alpha = dt/(dt + RC) with RC = 1/(2 pi fc). At 10 Hz RC is 0.0159 s and alpha about 0.386,
    // so samples 1 then 3 give 1 + 0.386 * 2, about 1.77.
    const float alpha_10hz = 0.01f / (0.01f + 1.0f / (2.0f * 3.1415927f * 10.0f));
    const Case cases[] = {
        {"cutoff 0 passes every sample", 0.0f, 0.01f, 3.0f, false},
        {"dt 0 keeps the previous output", 10.0f, 0.0f, 0.0f, false},
        {"filtering blends from the first sample", 10.0f, 0.01f, 1.0f + 2.0f * alpha_10hz, false},
        {"negative cutoff passes and reports", -1.0f, 0.01f, 3.0f, true},
        {"negative dt passes and reports", 10.0f, -0.01f, 3.0f, true},
        {"NaN dt passes and reports", 10.0f, NAN, 3.0f, true},
        {"infinite cutoff passes and reports", INFINITY, 0.01f, 3.0f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControlErrorProbe probe;
        LowPassFilter<float> lpf(c.cutoff_hz);
        lpf.apply(1.0f, c.dt_s);
        EXPECT_FLOAT_EQ(lpf.apply(3.0f, c.dt_s), c.expected_second);
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
    }
}

TEST(LowPassFilter, FirstSampleAfterResetIsTheOutputAndResetValueIsBlended)
{
    LowPassFilter<float> lpf(5.0f);
    EXPECT_FLOAT_EQ(lpf.apply(7.0f, 0.02f), 7.0f);
    lpf.reset();
    EXPECT_FLOAT_EQ(lpf.apply(-2.0f, 0.02f), -2.0f);
    lpf.reset(10.0f);
    // This reads the alpha left by the earlier calls, which fits only because the next call uses
    // the same dt of 0.02 s. It is about 0.386, so the output falls from 10 to about 6.14; after a
    // plain reset() it would be 0 at once.
    const float alpha = lpf.get_alpha();
    EXPECT_FLOAT_EQ(lpf.apply(0.0f, 0.02f), 10.0f - 10.0f * alpha);
}

TEST(LowPassFilter, StepResponseMatchesTheExponential)
{
    // A first-order filter stepped at a fine dt approaches 1 - exp(-t/RC).
    const float cutoff_hz = 2.0f;
    const float dt_s = 0.0005f;
    LowPassFilter<float> lpf(cutoff_hz);
    // Without an explicit zero the first sample of 1 would become the output, leaving no step to
    // follow.
    lpf.reset(0.0f);
    float out = 0.0f;
    const int steps = 400; // 0.2 s
    for (int i = 0; i < steps; i++) {
        out = lpf.apply(1.0f, dt_s);
    }
    // RC is 0.0796 s, so 0.2 s is 2.51 time constants and the output should be near 0.919.
    const double rc = 1.0 / (2.0 * M_PI * double(cutoff_hz));
    const double expected = 1.0 - std::exp(-double(steps) * double(dt_s) / rc);
    EXPECT_NEAR(out, expected, 3e-3);
}

TEST(LowPassFilter2p, CutoffIsHeldAtFourTenthsOfTheSampleRate)
{
    struct Case {
        float sample_hz, cutoff_hz, expected_cutoff_hz;
        bool error;
    };
    // The limit follows the rate: 100 Hz allows 40 Hz and 50 Hz allows 20 Hz. A rate at or below
    // the cutoff is reported but still clamped, while a negative rate or NaN cutoff ends at 0.
    const Case cases[] = {
        {100.0f, 60.0f, 40.0f, false},                               // clamped, not an error
        {1000.0f, 20.0f, 20.0f, false}, {100.0f, 0.0f, 0.0f, false}, // off
        {50.0f, 50.0f, 20.0f, true},                                 // rate at the cutoff
        {20.0f, 50.0f, 8.0f, true},                                  // rate below the cutoff
        {-100.0f, 10.0f, 0.0f, true},                                // pass-through
        {100.0f, NAN, 0.0f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sample_hz << " Hz / " << c.cutoff_hz << " Hz");
        ControlErrorProbe probe;
        LowPassFilter2p<float> f(c.sample_hz, c.cutoff_hz);
        EXPECT_FLOAT_EQ(f.get_cutoff_freq(), c.expected_cutoff_hz);
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
        for (int i = 0; i < 20; i++) {
            const float out = f.apply(3.5f);
            ASSERT_TRUE(std::isfinite(out));
        }
    }
}

TEST(LowPassFilter2p, ConstantInputGivesConstantOutputFromTheFirstSample)
{
    // The 400/1 pair is the hardest on float precision, because a very low relative cutoff makes
    // the delay line far larger than the signal. Hence a tolerance of 0.0025 on 12.5.
    const float rates[][2] = {{100.0f, 60.0f}, {1000.0f, 20.0f}, {400.0f, 1.0f}};
    for (const auto &r : rates) {
        LowPassFilter2p<float> f(r[0], r[1]);
        for (int i = 0; i < 50; i++) {
            EXPECT_NEAR(f.apply(12.5f), 12.5f, 12.5f * 2e-4f)
                << r[0] << "/" << r[1] << " step " << i;
        }
    }
}

TEST(LowPassFilter2p, CoefficientsAndGainMatchTheButterworthResponse)
{
    // Gain of the designed filter at several frequencies, measured by
    // driving it with a sine, against |H| of the bilinear Butterworth:
    // |H(f)| = 1/sqrt(1 + (tan(pi f/fs)/tan(pi fc/fs))^4).
    const float fs = 1000.0f;
    const float fc = 50.0f;
    LowPassFilter2p<float> f(fs, fc);
    const auto &p = f.get_params();
    const double w = std::tan(M_PI * double(fc) / double(fs));
    const double c = 1.0 + std::sqrt(2.0) * w + w * w;
    EXPECT_NEAR(p.b0, w * w / c, 1e-7);
    EXPECT_NEAR(p.a1, 2.0 * (w * w - 1.0) / c, 1e-6);
    EXPECT_NEAR(p.a2, (1.0 - std::sqrt(2.0) * w + w * w) / c, 1e-6);

    const float freqs[] = {5.0f, 50.0f, 150.0f};
    for (float fin : freqs) {
        LowPassFilter2p<float> g(fs, fc);
        // Puts the filter at rest; otherwise the first sine value would be taken as a
        // long-standing constant.
        g.apply(0.0f);
        double peak = 0.0;
        for (int n = 1; n < 4000; n++) {
            const float x = sinf(2.0f * 3.1415927f * fin * float(n) / fs);
            const float y = g.apply(x);
            // Two seconds are skipped as transient. At 50 Hz samples lie 18 degrees apart, so the
            // largest can miss the crest by up to 1.2 %, which still fits the 0.01 tolerance.
            if (n > 2000) {
                peak = std::fmax(peak, std::fabs(double(y)));
            }
        }
        const double ratio = std::tan(M_PI * double(fin) / double(fs)) / w;
        const double expected = 1.0 / std::sqrt(1.0 + ratio * ratio * ratio * ratio);
        EXPECT_NEAR(peak, expected, 0.01) << fin << " Hz";
    }
}

TEST(LowPassFilter2p, ResetRestartsFromTheNextSample)
{
    LowPassFilter2p<float> f(100.0f, 10.0f);
    for (int i = 0; i < 10; i++) {
        f.apply(1.0f);
    }
    f.reset();
    EXPECT_NEAR(f.apply(-4.0f), -4.0f, 1e-5f);
}

} // namespace

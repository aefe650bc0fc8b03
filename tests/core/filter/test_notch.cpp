// Notch filter and harmonic notch bank: A and Q, the 5 % centre slew,
// pass-through cases, the frequency response, harmonic masks, allocation
// failures and the parameter group.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/filter/HarmonicNotchFilter.hpp"
#include "core/filter/HarmonicNotchFilterParams.hpp"
#include "core/filter/NotchFilter.hpp"
#include "hal/StatusTextSink.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

// Checks a single notch first, then the bank that places notches on the harmonics of one or more
// sources, and last the parameter group that describes such a bank. A notch gets its shape from
// calculate_A_and_Q() and its place from init_with_A_and_Q(); a bank must have allocate_filters()
// called before init(), after which update() moves the centres. Unusable settings leave samples
// unchanged, and a probe tells which of them are also reported. The allocation tests swap
// process-wide hooks in HK_ControlSupport and have to put them back before they end.
TEST(NotchFilter, CalculateAAndQ)
{
    struct Case {
        float centre_hz, bandwidth_hz, attenuation_db, A, Q;
        bool error;
    };
    // A is 10^(-dB/40), so 40 dB gives 0.1 and 20 dB gives 0.316. The Q of the first row equals
    // r/(r^2 - 1) with r = 80/(80 - 20) = 4/3, which is 1.714. With the centre at half the
    // bandwidth that r has a zero divisor, and Q is 0. Rejected arguments give A = 1 and Q = 0.
    const Case cases[] = {
        {80.0f, 40.0f, 40.0f, 0.1f, 1.7142857f, false},
        {10.0f, 40.0f, 40.0f, 0.1f, 0.0f, false},        // centre not above half the band
        {20.0f, 40.0f, 20.0f, 0.31622777f, 0.0f, false}, // exactly half
        {80.0f, 0.0f, 40.0f, 1.0f, 0.0f, true},          // zero bandwidth: infinite Q
        {80.0f, -10.0f, 40.0f, 1.0f, 0.0f, true},        // negative bandwidth
        {NAN, 40.0f, 40.0f, 1.0f, 0.0f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.centre_hz << "/" << c.bandwidth_hz);
        ControlErrorProbe probe;
        // No row expects -1, so an output left unwritten on some path would fail the comparison.
        float A = -1.0f, Q = -1.0f;
        NotchFilter<float>::calculate_A_and_Q(c.centre_hz, c.bandwidth_hz, c.attenuation_db, A, Q);
        EXPECT_NEAR(A, c.A, 1e-6f);
        EXPECT_NEAR(Q, c.Q, 1e-5f);
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
    }
}

TEST(NotchFilter, CentreMovesAtMostFivePercentPerCall)
{
    float A, Q;
    NotchFilter<float>::calculate_A_and_Q(100.0f, 20.0f, 30.0f, A, Q);
    NotchFilter<float> notch;
    // The first init places the centre directly at 100 Hz; the limit on movement applies only to
    // later calls.
    notch.init_with_A_and_Q(1000.0f, 100.0f, A, Q);
    ASSERT_TRUE(notch.initialised());

    // Upwards the old centre is 95 % of the new one, so each step divides by 0.95: 100 / 0.95 =
    // 105.263, then 110.803 and 116.635. The step is thus 5.26 % of the old centre.
    const float expected[] = {105.26316f, 110.80332f, 116.63507f};
    for (float e : expected) {
        notch.init_with_A_and_Q(1000.0f, 200.0f, A, Q);
        EXPECT_NEAR(notch.centre_freq_hz(), e, 1e-3f);
    }
    // Downwards the step is 5 %.
    notch.init_with_A_and_Q(1000.0f, 50.0f, A, Q);
    // 116.635 * 0.95 = 110.803, so one step down undoes one step up.
    EXPECT_NEAR(notch.centre_freq_hz(), 116.63507f * 0.95f, 1e-3f);

    // A pending reset lets the centre jump.
    notch.reset();
    notch.init_with_A_and_Q(1000.0f, 200.0f, A, Q);
    EXPECT_FLOAT_EQ(notch.centre_freq_hz(), 200.0f);
}

TEST(NotchFilter, PassThroughCases)
{
    struct Case {
        const char *what;
        float sample_hz, centre_hz, Q;
        bool error;
    };
    // A zero centre or zero Q switches the notch off silently. A centre at or above half the
    // sample rate and non-finite values are reported, yet they too leave the notch uninitialised.
    const Case cases[] = {
        {"centre zero", 1000.0f, 0.0f, 1.0f, false},
        {"Q zero", 1000.0f, 100.0f, 0.0f, false},
        {"centre at half the rate", 1000.0f, 500.0f, 1.0f, true},
        {"rate below the centre", 100.0f, 120.0f, 1.0f, true},
        {"NaN rate", NAN, 100.0f, 1.0f, true},
        {"infinite Q", 1000.0f, 100.0f, INFINITY, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControlErrorProbe probe;
        NotchFilter<float> notch;
        notch.init_with_A_and_Q(c.sample_hz, c.centre_hz, 0.1f, c.Q);
        EXPECT_FALSE(notch.initialised());
        const float samples[] = {1.0f, -3.0f, 7.5f};
        for (float s : samples) {
            // Exact equality is meant: an uninitialised notch must hand the sample back without
            // any arithmetic that could round it.
            EXPECT_EQ(notch.apply(s), s);
        }
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
    }
}

// Steady-state gain of a float notch at `freq_hz`: the output after the
// transient is projected onto the input's sine and cosine over whole
// periods (1000 samples at a 1 kHz rate hold whole periods of every test
// frequency).
float measured_gain(NotchFilter<float> &notch, float sample_hz, float freq_hz)
{
    double s = 0.0, c = 0.0;
    // The settling time is a whole number of windows, so the phase in the measured part starts at
    // zero.
    const int settle = 10000, window = 1000;
    for (int n = 0; n < settle + window; n++) {
        // Wrapping n keeps the phase small and precise over the long run. It causes no jump only
        // while freq_hz * window / sample_hz is a whole number; at 1 kHz that means whole hertz.
        const double phase = 2.0 * M_PI * double(freq_hz) * double(n % window) / double(sample_hz);
        const float y = notch.apply(float(std::sin(phase)));
        if (n >= settle) {
            s += double(y) * std::sin(phase);
            c += double(y) * std::cos(phase);
        }
    }
    // For an output g * sin(phase + p) the sums are g * cos(p) * window/2 and g * sin(p) *
    // window/2. Their root sum of squares times 2/window gives g whatever the phase shift p.
    return float(2.0 * std::sqrt(s * s + c * c) / window);
}

TEST(NotchFilter, FrequencyResponseMatchesTheDesign)
{
    // Compare against |H(e^jw)| of the same biquad evaluated in double.
    const float fs = 1000.0f, fc = 100.0f;
    float A, Q;
    NotchFilter<float>::calculate_A_and_Q(fc, 40.0f, 40.0f, A, Q);
    const double w0 = 2.0 * M_PI * double(fc) / double(fs);
    const double alpha = std::sin(w0) / (2.0 * double(Q));
    // b1 serves as the middle coefficient of both numerator and denominator. Since b0 + b2 and a0
    // + a2 are both 2, the gain at DC is exactly 1. At the centre only the alpha terms remain, and
    // their ratio is A^2.
    const double b0 = 1.0 + alpha * double(A * A), b1 = -2.0 * std::cos(w0),
                 b2 = 1.0 - alpha * double(A * A), a0 = 1.0 + alpha, a2 = 1.0 - alpha;
    const float freqs[] = {20.0f, 90.0f, 100.0f, 110.0f, 300.0f};
    for (float f : freqs) {
        // A fresh notch per frequency keeps the ringing of the previous one out of the measurement
        // and lets the centre go straight to 100 Hz.
        NotchFilter<float> notch;
        notch.init_with_A_and_Q(fs, fc, A, Q);
        const double w = 2.0 * M_PI * double(f) / double(fs);
        // Real and imaginary parts with z^-1 = cos(w) - j sin(w); a0 is kept in the denominator,
        // so no coefficient has to be normalised.
        const double num_re = b0 + b1 * std::cos(w) + b2 * std::cos(2 * w);
        const double num_im = -(b1 * std::sin(w) + b2 * std::sin(2 * w));
        const double den_re = a0 + b1 * std::cos(w) + a2 * std::cos(2 * w);
        const double den_im = -(b1 * std::sin(w) + a2 * std::sin(2 * w));
        const double expected =
            std::sqrt((num_re * num_re + num_im * num_im) / (den_re * den_re + den_im * den_im));
        EXPECT_NEAR(measured_gain(notch, fs, f), expected, 1e-3) << f << " Hz";
    }
    // At the centre the attenuation is A^2 = 40 dB.
    NotchFilter<float> notch;
    notch.init_with_A_and_Q(fs, fc, A, Q);
    EXPECT_NEAR(measured_gain(notch, fs, fc), 0.01f, 1e-3f);
}

TEST(NotchFilter, ResetRefillsTheHistory)
{
    NotchFilter<float> notch;
    notch.init_with_A_and_Q(1000.0f, 100.0f, 0.1f, 1.7f);
    for (int i = 0; i < 10; i++) {
        notch.apply(float(i));
    }
    notch.reset();
    // The ramp up to 9 must leave no trace, so the first sample after the reset comes back
    // exactly. The following ones go through the filter arithmetic and are compared with a
    // tolerance.
    EXPECT_EQ(notch.apply(4.0f), 4.0f);
    // Constant input stays constant (unit gain at DC).
    for (int i = 0; i < 10; i++) {
        EXPECT_NEAR(notch.apply(4.0f), 4.0f, 1e-5f);
    }
}

// One bank layout with two separate counts: the notches given memory, and those that init() could
// actually place.
struct HarmonicCase {
    const char *what;
    // Bit n selects harmonic n + 1, so a mask of 3 means the fundamental and the second harmonic.
    uint32_t harmonics;
    // Notches per harmonic; values above 3 count as 3.
    uint8_t composite;
    float centre_hz;
    uint16_t allocated;
    uint16_t enabled;
};

TEST(HarmonicNotchFilter, HarmonicMasksAndCompositeNotches)
{
    // Allocation counts mask bits times notches per harmonic, whatever the frequency; placing
    // comes later. Mask 7 at 200 Hz gets three notches, but 600 Hz is above half the 1 kHz rate
    // and stays off. Bit 16 likewise gets memory but no place.
    const HarmonicCase cases[] = {
        {"mask 7, 600 Hz above the limit", 7, 1, 200.0f, 3, 2},
        {"mask 3 all below the limit", 3, 1, 100.0f, 2, 2},
        {"double notches", 3, 2, 100.0f, 4, 4},
        {"triple notches", 1, 3, 100.0f, 3, 3},
        {"composite above 3 is triple", 1, 9, 100.0f, 3, 3},
        {"harmonic 16 only", 1U << 15, 1, 20.0f, 1, 1},
        {"harmonics past 16 are never placed", 1U << 16, 1, 20.0f, 1, 0},
    };
    for (const HarmonicCase &c : cases) {
        SCOPED_TRACE(c.what);
        HarmonicNotchFilter<float> bank;
        bank.allocate_filters(1, c.harmonics, c.composite);
        EXPECT_EQ(bank.num_filters(), c.allocated);
        bank.init(1000.0f, c.centre_hz, 40.0f, 40.0f);
        EXPECT_EQ(bank.num_enabled_filters(), c.enabled);
    }
}

TEST(HarmonicNotchFilter, NotchFrequenciesOfADoubleNotch)
{
    HarmonicNotchFilter<float> bank;
    bank.allocate_filters(1, 3, 2);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    // The spread is a fraction of the centre, here 0.0125, so it widens with the harmonic: the
    // pairs are 98.75 and 101.25 Hz, then 197.5 and 202.5 Hz.
    const float spread = 40.0f / (32.0f * 100.0f);
    EXPECT_FLOAT_EQ(bank.notch_spread(), spread);
    const float expected[] = {100.0f * (1 - spread), 100.0f * (1 + spread), 200.0f * (1 - spread),
                              200.0f * (1 + spread)};
    for (uint16_t i = 0; i < 4; i++) {
        EXPECT_NEAR(bank.filter(i).centre_freq_hz(), expected[i], 1e-3f);
    }
}

TEST(HarmonicNotchFilter, CentreIsHeldInsideTheBand)
{
    // init clamps the base centre to 0.52·bandwidth .. 0.48·rate.
    HarmonicNotchFilter<float> bank;
    bank.allocate_filters(1, 1, 1);
    // 0.52 * 40 = 20.8 Hz, just above half the bandwidth. Below 20 Hz calculate_A_and_Q() would
    // give Q = 0 and switch the notch off.
    bank.init(1000.0f, 5.0f, 40.0f, 40.0f);
    EXPECT_NEAR(bank.filter(0).centre_freq_hz(), 20.8f, 1e-4f);
}

TEST(HarmonicNotchFilter, UnusableInitLeavesThePassThrough)
{
    struct Case {
        const char *what;
        float sample_hz, bandwidth_hz;
        bool error;
    };
    // A zero or NaN rate is passed over silently, whereas a negative rate or a zero bandwidth is
    // reported.
    const Case cases[] = {
        {"zero rate", 0.0f, 40.0f, false},
        {"NaN rate", NAN, 40.0f, false},
        {"negative rate", -1000.0f, 40.0f, true},
        {"zero bandwidth", 1000.0f, 0.0f, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControlErrorProbe probe;
        HarmonicNotchFilter<float> bank;
        // Memory is allocated in every case, so the pass-through must come from the rejected
        // init() and not from an empty bank.
        bank.allocate_filters(1, 3, 1);
        bank.init(c.sample_hz, 100.0f, c.bandwidth_hz, 40.0f);
        EXPECT_FALSE(bank.initialised());
        EXPECT_EQ(bank.apply(2.5f), 2.5f);
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
    }
}

TEST(HarmonicNotchFilter, SeveralSourcesGrowTheBank)
{
    HarmonicNotchFilter<float> bank;
    bank.allocate_filters(1, 3, 1);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    // Existing notches move 5 % per update; after a reset they jump.
    const float centres[] = {90.0f, 110.0f, 130.0f};
    // Three centres with two harmonics need six notches where two exist, so this call grows the
    // bank. Slot 1 held the second harmonic at 200 Hz and now belongs to the 110 Hz source; it
    // gets only 5 % of the way down, to 190 Hz.
    bank.update(3, centres);
    EXPECT_NEAR(bank.filter(0).centre_freq_hz(), 95.0f, 1e-3f);
    EXPECT_NEAR(bank.filter(1).centre_freq_hz(), 190.0f, 1e-3f);
    bank.reset();
    bank.update(3, centres);
    EXPECT_EQ(bank.num_filters(), 6);
    EXPECT_EQ(bank.num_enabled_filters(), 6);
    // Harmonic by harmonic across the sources.
    const float expected[] = {90.0f, 110.0f, 130.0f, 180.0f, 220.0f, 260.0f};
    for (uint16_t i = 0; i < 6; i++) {
        EXPECT_NEAR(bank.filter(i).centre_freq_hz(), expected[i], 1e-3f);
    }
}

void *failing_allocator(size_t)
{
    return nullptr;
}

// Allocations allowed before allocate_limited() starts failing.
int allocations_left = 0;
void *allocate_limited(size_t bytes)
{
    // The counter drops on each call: with 1 left the first call succeeds and the later ones
    // return null.
    return allocations_left-- > 0 ? calloc(1, bytes) : nullptr;
}

// Kept at namespace scope so that the sink's lambda, which captures nothing, can append to it.
std::vector<std::string> sent_texts;

TEST(HarmonicNotchFilter, FailedAllocationLeavesAPassThroughAndOneMessage)
{
    // The tally is a running count shared by the whole process, so only its increase can be
    // checked.
    const uint32_t texts_before = HK_ControlSupport::text_tally().count;
    sent_texts.clear();
    HK_HAL::StatusTextSink::set([](uint8_t severity, const char *text) {
        sent_texts.push_back(std::to_string(severity) + " " + text);
    });
    HK_ControlSupport::set_allocator(failing_allocator);
    HarmonicNotchFilter<float> bank;
    // 2 sources * 2 harmonics * 2 notches each = 8 notches, the factor in the expected byte count.
    bank.allocate_filters(2, 3, 2);
    // Both hooks are restored before the first ASSERT, because a failing ASSERT returns from the
    // test and would leave them installed for the tests that follow.
    HK_ControlSupport::set_allocator(nullptr);
    HK_HAL::StatusTextSink::set(nullptr);
    // The ground stations see it at severity error.
    ASSERT_EQ(sent_texts.size(), 1U);
    EXPECT_EQ(sent_texts[0], "3 Failed to allocate " +
                                 std::to_string(8 * sizeof(NotchFilter<float>)) +
                                 " bytes for notch filter");

    EXPECT_EQ(bank.num_filters(), 0);
    EXPECT_EQ(HK_ControlSupport::text_tally().count, texts_before + 1);
    EXPECT_STREQ(HK_ControlSupport::text_tally().last_fmt,
                 "Failed to allocate %u bytes for notch filter");
    EXPECT_EQ(HK_ControlSupport::text_tally().last_value, 8 * sizeof(NotchFilter<float>));
    // Initialising a bank without notches must be harmless, and apply() must still return its
    // input.
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    EXPECT_EQ(bank.apply(3.0f), 3.0f);
}

TEST(HarmonicNotchFilter, FailedExpansionKeepsTheOldBankAndIsNotRetried)
{
    allocations_left = 1; // the first allocation works, the growth fails
    HK_ControlSupport::set_allocator(allocate_limited);
    HarmonicNotchFilter<float> bank;
    bank.allocate_filters(1, 1, 1);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    // 98 Hz is within 5 % of the present 100 Hz, so the surviving notch arrives in a single
    // update. The second source gets no notch.
    const float centres[] = {98.0f, 110.0f};
    bank.update(2, centres);
    HK_ControlSupport::set_allocator(nullptr);
    EXPECT_EQ(bank.num_filters(), 1);
    EXPECT_EQ(bank.num_enabled_filters(), 1);
    EXPECT_NEAR(bank.filter(0).centre_freq_hz(), 98.0f, 1e-3f);
    // Growth is not tried again even now that memory would be available.
    bank.update(2, centres);
    EXPECT_EQ(bank.num_filters(), 1);
}

TEST(HarmonicNotchFilter, RemovesEachHarmonic)
{
    // A signal of a 100 Hz fundamental and its second harmonic leaves the
    // bank attenuated by the design's 40 dB.
    HarmonicNotchFilter<float> bank;
    bank.allocate_filters(1, 3, 1);
    bank.init(1000.0f, 100.0f, 40.0f, 40.0f);
    float peak = 0.0f;
    for (int n = 0; n < 20000; n++) {
        // Both tones complete whole periods in 1000 samples, so wrapping the time loses nothing
        // and keeps float precision.
        const float t = float(n % 1000) / 1000.0f;
        const float x = sinf(2.0f * 3.1415927f * 100.0f * t) + sinf(2.0f * 3.1415927f * 200.0f * t);
        const float y = bank.apply(x);
        if (n > 15000) {
            peak = fmaxf(peak, fabsf(y));
        }
    }
    // Each tone should fall to about 0.01, together at most about 0.02; the bound leaves some room
    // above that. The first 15 s are skipped as transient.
    EXPECT_LT(peak, 0.03f);
}

} // namespace

namespace {

TEST(HarmonicNotchFilterParams, TableDefaultsMatchTheConstructedGroup)
{
    struct Row {
        uint8_t index;
        const char *name;
        HK_ControlParamInfo::Type type;
        float default_value;
    };
    using T = HK_ControlParamInfo::Type;
    // Written out by hand rather than taken from PARAM_TABLE, so a changed index, name, type or
    // default shows up as a failure.
    const Row rows[] = {
        {1, "ENABLE", T::INT8, 0.0f}, {2, "FREQ", T::FLOAT, 80.0f}, {3, "BW", T::FLOAT, 40.0f},
        {4, "ATT", T::FLOAT, 40.0f},  {5, "HMNCS", T::INT32, 3.0f}, {6, "REF", T::FLOAT, 0.0f},
        {7, "MODE", T::INT8, 1.0f},   {8, "OPTS", T::INT16, 0.0f},  {9, "FM_RAT", T::FLOAT, 1.0f},
    };
    // An ASSERT, because the loop below indexes rows by PARAM_COUNT and would run past its end if
    // the table had grown.
    ASSERT_EQ(HarmonicNotchFilterParams::PARAM_COUNT, sizeof(rows) / sizeof(rows[0]));
    const HarmonicNotchFilterParams group;
    const char *base = reinterpret_cast<const char *>(&group);
    for (uint8_t i = 0; i < HarmonicNotchFilterParams::PARAM_COUNT; i++) {
        const HK_ControlParamInfo &e = HarmonicNotchFilterParams::PARAM_TABLE[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.index, rows[i].index);
        EXPECT_STREQ(e.name, rows[i].name);
        EXPECT_EQ(e.type, rows[i].type);
        EXPECT_EQ(e.default_value, rows[i].default_value);
        // Only the first entry may carry the enable flag.
        EXPECT_EQ((e.flags & HK_ControlParamInfo::FLAG_ENABLE) != 0, i == 0);
        // The member at the offset holds the default after construction.
        float stored = 0.0f;
        // The type decides how many bytes are read at the offset. A wrong type or offset in the
        // table would therefore give a value other than the default for most members. memcpy
        // avoids alignment and aliasing trouble.
        switch (e.type) {
        case T::INT8: {
            int8_t v;
            memcpy(&v, base + e.offset, sizeof(v));
            stored = v;
            break;
        }
        case T::INT16: {
            int16_t v;
            memcpy(&v, base + e.offset, sizeof(v));
            stored = v;
            break;
        }
        case T::INT32: {
            int32_t v;
            memcpy(&v, base + e.offset, sizeof(v));
            stored = float(v);
            break;
        }
        case T::FLOAT:
            memcpy(&stored, base + e.offset, sizeof(stored));
            break;
        }
        EXPECT_EQ(stored, rows[i].default_value);
    }
    // The default mask 3 selects harmonics 1 and 2; the accessors must agree with the raw members
    // just read.
    EXPECT_EQ(group.harmonics(), 3u);
    EXPECT_FALSE(group.enabled());
}

} // namespace

// The vector forms of the filters filter each component exactly as the
// float form does, and the 2-D slew calculator measures without reducing.
#include <cmath>

#include <gtest/gtest.h>

#include "core/control/HK_ControlSupport.hpp"
#include "core/filter/HarmonicNotchFilter.hpp"
#include "core/filter/LowPassFilter.hpp"
#include "core/filter/LowPassFilter2p.hpp"
#include "core/filter/NotchFilter.hpp"
#include "core/filter/SlewCalculator2D.hpp"
#include "core/math/Vector3.hpp"

namespace {

using V3 = Vector3<float>;

// A sample sequence per component: three different signals.
V3 sample(int n)
{
    const float t = float(n) * 0.001f;
    return V3(sinf(2.0f * 3.1415927f * 90.0f * t),
              0.5f * cosf(2.0f * 3.1415927f * 210.0f * t) + 1.0f, float(n % 7) - 3.0f);
}

// Runs the float filters made by make() on each component and the vector
// filter on the vector, and compares them sample by sample.
template <class VecFilter, class FloatFilter, class Step, class StepF>
void expect_componentwise(VecFilter &vf, FloatFilter (&ff)[3], Step step, StepF stepf)
{
    for (int n = 0; n < 500; n++) {
        const V3 s = sample(n);
        const V3 out = step(vf, s);
        ASSERT_EQ(out.x, stepf(ff[0], s.x)) << n;
        ASSERT_EQ(out.y, stepf(ff[1], s.y)) << n;
        ASSERT_EQ(out.z, stepf(ff[2], s.z)) << n;
    }
}

TEST(VectorFilters, LowPassPerComponent)
{
    LowPassFilter<V3> v(15.0f);
    LowPassFilter<float> f[3] = {LowPassFilter<float>(15.0f), LowPassFilter<float>(15.0f),
                                 LowPassFilter<float>(15.0f)};
    expect_componentwise(
        v, f, [](LowPassFilter<V3> &x, const V3 &s) { return x.apply(s, 0.001f); },
        [](LowPassFilter<float> &x, float s) { return x.apply(s, 0.001f); });
}

TEST(VectorFilters, LowPass2pPerComponent)
{
    LowPassFilter2p<V3> v(1000.0f, 40.0f);
    LowPassFilter2p<float> f[3] = {LowPassFilter2p<float>(1000.0f, 40.0f),
                                   LowPassFilter2p<float>(1000.0f, 40.0f),
                                   LowPassFilter2p<float>(1000.0f, 40.0f)};
    expect_componentwise(
        v, f, [](LowPassFilter2p<V3> &x, const V3 &s) { return x.apply(s); },
        [](LowPassFilter2p<float> &x, float s) { return x.apply(s); });
}

TEST(VectorFilters, NotchPerComponent)
{
    float A, Q;
    NotchFilter<float>::calculate_A_and_Q(90.0f, 30.0f, 30.0f, A, Q);
    NotchFilter<V3> v;
    v.init_with_A_and_Q(1000.0f, 90.0f, A, Q);
    NotchFilter<float> f[3];
    for (auto &x : f) {
        x.init_with_A_and_Q(1000.0f, 90.0f, A, Q);
    }
    expect_componentwise(
        v, f, [](NotchFilter<V3> &x, const V3 &s) { return x.apply(s); },
        [](NotchFilter<float> &x, float s) { return x.apply(s); });
}

TEST(VectorFilters, HarmonicNotchPerComponent)
{
    HarmonicNotchFilter<V3> v;
    v.allocate_filters(1, 3, 2);
    v.init(1000.0f, 90.0f, 30.0f, 30.0f);
    HarmonicNotchFilter<float> f[3];
    for (auto &x : f) {
        x.allocate_filters(1, 3, 2);
        x.init(1000.0f, 90.0f, 30.0f, 30.0f);
    }
    expect_componentwise(
        v, f, [](HarmonicNotchFilter<V3> &x, const V3 &s) { return x.apply(s); },
        [](HarmonicNotchFilter<float> &x, float s) { return x.apply(s); });
}

uint32_t fake_now_ms = 0;
uint32_t fake_millis()
{
    return fake_now_ms;
}

TEST(SlewCalculator2D, LengthOfTheTwoAxisRates)
{
    HK_ControlSupport::set_millis_source(fake_millis);
    SlewCalculator2D calc;
    // Equal square waves on both axes: the 2-D rate is sqrt(2) times the
    // rate of one axis measured alone.
    const float max = 0.0f, tau = 1.0f;
    SlewLimiter single(max, tau);
    for (int i = 0; i < 200; i++) {
        fake_now_ms += 10;
        const float v = (i / 10 % 2) ? 1.0f : -1.0f;
        calc.update(Vector2<float>(v, v), 0.01f);
        single.modifier(v, 0.01f);
    }
    EXPECT_GT(calc.get_slew_rate(), 0.0f);
    EXPECT_NEAR(calc.get_slew_rate(), sqrtf(2.0f) * single.get_slew_rate(), 1e-4f);
    const float before = calc.get_slew_rate();
    calc.update(Vector2<float>(50.0f, 50.0f), 0.0f); // dt 0: ignored
    EXPECT_EQ(calc.get_slew_rate(), before);
    HK_ControlSupport::set_millis_source(nullptr);
}

} // namespace

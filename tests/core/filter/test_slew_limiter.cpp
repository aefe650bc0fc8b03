// Slew limiter: the gain reduction only for an oscillation above the
// maximum, the recovery, the off switch and the 2-D slew calculator's
// plain rate measurement.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/control/HK_ControlSupport.hpp"
#include "core/filter/SlewLimiter.hpp"

namespace {

uint32_t fake_now_ms = 0;
uint32_t fake_millis()
{
    return fake_now_ms;
}

// A fixture with a hand-driven clock.
class SlewLimiterTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake_now_ms = 1000;
        HK_ControlSupport::set_millis_source(fake_millis);
    }
    void TearDown() override { HK_ControlSupport::set_millis_source(nullptr); }

    // Runs `steps` steps of dt 0.01 s of a square wave of the given
    // amplitude and half-period (in steps); returns the last modifier.
    float run_square(SlewLimiter &s, float amplitude, int half_period, int steps)
    {
        float mod = 1.0f;
        for (int i = 0; i < steps; i++) {
            fake_now_ms += 10;
            const float sample = ((i / half_period) % 2 == 0) ? amplitude : -amplitude;
            mod = s.modifier(sample, 0.01f);
        }
        return mod;
    }
};

TEST_F(SlewLimiterTest, MaximumZeroAlwaysGivesOne)
{
    const float max = 0.0f, tau = 1.0f;
    SlewLimiter s(max, tau);
    for (int i = 0; i < 200; i++) {
        fake_now_ms += 10;
        EXPECT_EQ(s.modifier((i % 2) ? 50.0f : -50.0f, 0.01f), 1.0f);
    }
    EXPECT_GT(s.get_slew_rate(), 0.0f); // still measured for the logs
}

TEST_F(SlewLimiterTest, ZeroDtChangesNothing)
{
    const float max = 1.0f, tau = 1.0f;
    SlewLimiter s(max, tau);
    EXPECT_EQ(s.modifier(1000.0f, 0.0f), 1.0f);
    EXPECT_EQ(s.get_slew_rate(), 0.0f);
}

TEST_F(SlewLimiterTest, OscillationAboveTheMaximumReducesTheGain)
{
    const float max = 5.0f, tau = 1.0f;
    SlewLimiter s(max, tau);
    const float mod = run_square(s, 2.0f, 10, 300);
    EXPECT_LT(mod, 0.5f);
    EXPECT_GT(mod, 0.0f);
    EXPECT_GT(s.get_slew_rate(), max);
}

TEST_F(SlewLimiterTest, SlowMotionKeepsFullGain)
{
    const float max = 50.0f, tau = 1.0f;
    SlewLimiter s(max, tau);
    EXPECT_EQ(run_square(s, 0.5f, 50, 500), 1.0f);
}

TEST_F(SlewLimiterTest, GainRecoversOnceTheOscillationStops)
{
    const float max = 5.0f, tau = 0.5f;
    SlewLimiter s(max, tau);
    ASSERT_LT(run_square(s, 2.0f, 10, 300), 0.5f);
    float mod = 0.0f;
    for (int i = 0; i < 500; i++) {
        fake_now_ms += 10;
        mod = s.modifier(0.0f, 0.01f);
    }
    EXPECT_EQ(mod, 1.0f);
}

TEST_F(SlewLimiterTest, ModifierStaysInRangeForAnyTimeConstant)
{
    const float taus[] = {0.0f, -1.0f, 1e-6f, 0.1f, 10.0f};
    for (float t : taus) {
        const float max = 5.0f;
        float tau = t;
        SlewLimiter s(max, tau);
        for (int i = 0; i < 300; i++) {
            fake_now_ms += 10;
            const float mod = s.modifier((i / 10 % 2) ? 2.0f : -2.0f, 0.01f);
            ASSERT_TRUE(std::isfinite(mod)) << "tau " << t;
            ASSERT_GT(mod, 0.0f) << "tau " << t;
            ASSERT_LE(mod, 1.0f) << "tau " << t;
        }
    }
}

} // namespace

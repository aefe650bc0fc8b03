/*
 * Checks how simulator options become the host kernel's run limits. One test converts options and
 * compares the resulting fields without running anything. The other hands the converted limits to
 * a kernel run whose main loops forever, so the virtual duration has to end it.
 */
#include "sim/board/SimKernel.hpp"

#include <gtest/gtest.h>

TEST(SimKernel, OptionsBecomeTheKernelsRunLimits)
{
    struct Case {
        bool has_duration;
        float duration_s;
        float speedup;
        uint64_t duration_us;
    };
    // 36000 s is 36,000,000,000 µs, which needs more than 32 bits. The float nearest 0.000001 lies
    // just below it, so truncating instead of rounding could give 0.
    const Case cases[] = {
        {false, 0.0f, 1.0f, 0},      // until SIGINT, real time
        {true, 2.5f, 0.0f, 2500000}, // as fast as possible
        {true, 0.000001f, 10.0f, 1}, // one microsecond
        {true, 36000.0f, 0.0f, 36000000000ull},
    };
    for (const Case &c : cases) {
        sim::SimOptions opts;
        opts.has_duration = c.has_duration;
        opts.duration_s = c.duration_s;
        opts.speedup = c.speedup;
        const HK_HostKernel::Options k = sim::kernel_options(opts);
        EXPECT_EQ(k.duration_us, c.duration_us) << c.duration_s;
        EXPECT_EQ(k.speedup, c.speedup);
        EXPECT_FALSE(k.stop_when_main_returns);
    }
}

TEST(SimKernel, RunsForTheVirtualDuration)
{
    sim::SimOptions opts;
    opts.has_duration = true;
    opts.duration_s = 3600.0f; // an hour of simulated time
    opts.speedup = 0.0f;
    const auto r = HK_HostKernel::run(sim::kernel_options(opts), [] {
        for (;;) {
            chThdSleepMilliseconds(1000);
        }
    });
    EXPECT_EQ(r, HK_HostKernel::RunResult::DURATION_REACHED);
    EXPECT_EQ(HK_HostKernel::now_us(), 3600000000ull);
}

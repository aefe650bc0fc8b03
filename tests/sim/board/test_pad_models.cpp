// The pad models a scenario drives pins with and reads them back by: a
// 50 Hz pulse train from outside, its width changed and stopped, as a
// logic probe on the same pad records it.
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "sim/board/GpioPads.hpp"
#include "sim/board/PadLevelLog.hpp"
#include "sim/board/PadPulseGenerator.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(GpioPads, NumbersMapToTheBoardsPads)
{
    const struct {
        int gpio;
        bool ok;
        stm32::ioline_t line;
    } cases[] = {
        {49, false, 0},
        {50, true, stm32::PAL_LINE(stm32::PORT_B, 1)},
        {55, true, stm32::PAL_LINE(stm32::PORT_A, 1)},
        {57, true, stm32::PAL_LINE(stm32::PORT_C, 8)},
        {58, true, stm32::PAL_LINE(stm32::PORT_A, 0)},
        {59, false, 0},
        {-1, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gpio);
        stm32::ioline_t line = 0;
        EXPECT_EQ(sim::gpio_pad_line(c.gpio, line), c.ok);
        EXPECT_EQ(line, c.line);
    }
}

TEST(PadPulseGenerator, PulsesEveryTwentyMillisecondsUntilStopped)
{
    stm32::PadHardware::reset();
    const stm32::ioline_t pa1 = stm32::PAL_LINE(stm32::PORT_A, 1);
    std::vector<sim::PadLevelLog::Change> seen;
    uint64_t t0 = 0;
    HK_HostKernel::Options o;
    o.duration_us = 1000000;
    HK_HostKernel::run(o, [&] {
        sim::PadLevelLog probe(pa1);
        sim::PadPulseGenerator gen(pa1);
        EXPECT_FALSE(gen.start(0));
        EXPECT_FALSE(gen.start(sim::PadPulseGenerator::PERIOD_US));
        t0 = HK_HostKernel::now_us();
        ASSERT_TRUE(gen.start(1500));
        chThdSleepMicroseconds(30000); // two pulses of 1500 µs
        ASSERT_TRUE(gen.start(1000));  // from the next period on
        chThdSleepMicroseconds(20000); // one of 1000 µs
        gen.stop();
        chThdSleepMicroseconds(50000); // nothing more
        seen = probe.changes();
    });
    // Rising at t0, t0 + 20 ms, t0 + 40 ms; falling 1500, 1500, 1000 µs
    // after each.
    const struct {
        uint64_t dt_us;
        uint8_t level;
    } expected[] = {
        {0, 1}, {1500, 0}, {20000, 1}, {21500, 0}, {40000, 1}, {41000, 0},
    };
    ASSERT_EQ(seen.size(), 1 + sizeof(expected) / sizeof(expected[0]));
    EXPECT_EQ(seen[0].level, 0);
    for (size_t i = 0; i < sizeof(expected) / sizeof(expected[0]); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i + 1].t_us - t0, expected[i].dt_us);
        EXPECT_EQ(seen[i + 1].level, expected[i].level);
    }
    stm32::PadHardware::reset();
}

} // namespace

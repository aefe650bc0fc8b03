// --leds OUT and --tones: accepted forms and the errors of bad ones
// (which make halvark-sim exit with status 2).
#include "sim/SimOptions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NotifyOptions, LedsTakesOneServoOutput)
{
    struct Case {
        const char *value;
        bool ok;
        int output;
    } cases[] = {
        {"1", true, 1},  {"5", true, 5},   {"8", true, 8}, {"0", false, 0},
        {"9", false, 0}, {"12", false, 0}, {"", false, 0}, {"x", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sim::SimOptions opts;
        std::string error;
        const char *argv[] = {"halvark-sim", "--leds", c.value};
        EXPECT_EQ(sim::parse_sim_options(3, argv, opts, error), c.ok) << error;
        EXPECT_EQ(opts.led_output, c.output);
        if (!c.ok) {
            EXPECT_NE(error.find("--leds"), std::string::npos) << error;
        }
    }
    EXPECT_EQ(sim::SimOptions().led_output, 0);
}

TEST(NotifyOptions, TonesIsAFlag)
{
    sim::SimOptions opts;
    std::string error;
    const char *argv[] = {"halvark-sim", "--tones"};
    EXPECT_TRUE(sim::parse_sim_options(2, argv, opts, error)) << error;
    EXPECT_TRUE(opts.tones);
    EXPECT_FALSE(sim::SimOptions().tones);
}

} // namespace

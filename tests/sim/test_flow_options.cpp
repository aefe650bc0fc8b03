// halvark-sim's --flow option: the PX4Flow camera and its I2C address,
// and --flow-gain, the flow module's scale per axis; clear errors for
// anything else.
#include "sim/SimOptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the real option parser on the given options, with the program name added in front. Both
// tests use it the same way: accepted rows compare the stored values, and refused rows look for
// the typed value in the error.
bool parse(std::vector<const char *> args, sim::SimOptions &opts, std::string &error)
{
    args.insert(args.begin(), "halvark-sim");
    return sim::parse_sim_options(int(args.size()), args.data(), opts, error);
}

TEST(FlowOptions, Px4FlowTakesAnAddressOnTheSevenBitRange)
{
    struct Case {
        const char *value;
        bool ok;
        uint8_t address;
    };
    // The address may be hexadecimal or decimal: "67" is the same address as "0x43". The whole
    // text has to be used up, so "0x4z" is refused and not read as 4.
    const Case CASES[] = {
        {"px4flow", true, 0x42},      // the camera's own address
        {"px4flow@0x43", true, 0x43}, // its switches add one
        {"px4flow@67", true, 67},     // decimal
        {"px4flow@0x08", true, 0x08}, // the lowest general address
        {"px4flow@0x77", true, 0x77}, // the highest
        {"px4flow@0x07", false, 0},   // reserved below
        {"px4flow@0x78", false, 0},   // reserved above
        {"px4flow@", false, 0},       {"px4flow@0x4z", false, 0},
        {"px4flowx", false, 0},       {"pmw3901", false, 0},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        EXPECT_EQ(parse({"--flow", c.value}, opts, error), c.ok) << c.value << ": " << error;
        if (c.ok) {
            EXPECT_TRUE(opts.px4flow) << c.value;
            EXPECT_EQ(opts.px4flow_address, c.address) << c.value;
        } else {
            EXPECT_NE(error.find(c.value), std::string::npos) << c.value << ": " << error;
        }
    }
    // The camera is absent unless asked for, so a run without the option has no PX4Flow.
    sim::SimOptions defaults;
    EXPECT_FALSE(defaults.px4flow);
}

TEST(FlowOptions, GainTakesTwoScalesWithinATenthAndTen)
{
    struct Case {
        const char *value;
        bool ok;
        double x, y;
    };
    // Both limits are included and each axis is checked by itself: "0.09,1" fails on x alone and
    // "1,10.5" on y alone. Exactly two numbers with a comma between them are needed.
    const Case CASES[] = {
        {"0.8,1.25", true, 0.8, 1.25}, {"1,1", true, 1.0, 1.0},
        {"0.1,10", true, 0.1, 10.0},                            // the limits
        {"0.09,1", false, 0, 0},       {"1,10.5", false, 0, 0}, // one past each
        {"-0.8,1", false, 0, 0},       {"0.8", false, 0, 0},    // one axis only
        {"0.8,", false, 0, 0},         {",1.25", false, 0, 0},
        {"0.8,1.25,1", false, 0, 0},   {"0.8;1.25", false, 0, 0},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        EXPECT_EQ(parse({"--flow-gain", c.value}, opts, error), c.ok) << c.value << ": " << error;
        if (c.ok) {
            // An exact comparison: the gain has to be held as a double, since 0.8 stored as a
            // float would not equal the 0.8 in the table.
            EXPECT_EQ(opts.flow_gain[0], c.x) << c.value;
            EXPECT_EQ(opts.flow_gain[1], c.y) << c.value;
        } else {
            EXPECT_NE(error.find(c.value), std::string::npos) << c.value << ": " << error;
            // Neither axis may be stored until both have passed. In "0.8," the first number is
            // valid, yet the x gain must still be 1.0 afterwards.
            EXPECT_EQ(opts.flow_gain[0], 1.0) << "a bad value leaves the default";
            EXPECT_EQ(opts.flow_gain[1], 1.0);
        }
    }
}

} // namespace

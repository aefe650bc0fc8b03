// halvark-sim's visual-odometry companion options: the companion serial
// endpoint, --companion stream lists with their rates, the frame's
// heading and the companion's faults, with clear errors for bad values.
#include "sim/SimOptions.hpp"
#include "sim/devices/DeviceFault.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Kind = sim::SimOptions::CompanionStream::Kind;

// Runs the real option parser on a list of options, adding the program name in front of its own
// copy of the list. The tests for streams, headings and their errors go through it; the fault test
// calls the device fault parser directly.
bool parse(std::vector<const char *> args, sim::SimOptions &opts, std::string &error)
{
    args.insert(args.begin(), "halvark-sim");
    return sim::parse_sim_options(int(args.size()), args.data(), opts, error);
}

TEST(CompanionOptions, ListsTakeStreamsWithTheirRates)
{
    struct Case {
        const char *list;
        std::vector<sim::SimOptions::CompanionStream> streams;
    };
    const Case CASES[] = {
        {"pose", {{Kind::POSE, 30.0}}},
        {"pose,speed,delta", {{Kind::POSE, 30.0}, {Kind::SPEED, 30.0}, {Kind::DELTA, 30.0}}},
        {"delta@15,pose@0.1", {{Kind::DELTA, 15.0}, {Kind::POSE, 0.1}}},
        {"speed@400", {{Kind::SPEED, 400.0}}},
        {"odometry@50,delta", {{Kind::ODOMETRY, 50.0}, {Kind::DELTA, 30.0}}},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        ASSERT_TRUE(parse({"--serial2", "companion", "--companion", c.list}, opts, error))
            << c.list << ": " << error;
        EXPECT_EQ(opts.serial[2].kind, sim::SerialEndpoint::Kind::COMPANION);
        // Must stop the test on a mismatch, because the loop below indexes the parsed list by the
        // expected length.
        ASSERT_EQ(opts.companion.size(), c.streams.size()) << c.list;
        for (size_t i = 0; i < c.streams.size(); i++) {
            EXPECT_EQ(opts.companion[i].kind, c.streams[i].kind) << c.list;
            EXPECT_DOUBLE_EQ(opts.companion[i].rate_hz, c.streams[i].rate_hz) << c.list;
        }
    }
    sim::SimOptions opts;
    std::string error;
    // The value begins with a dash and must still be read as the heading, not as another option.
    ASSERT_TRUE(parse({"--companion-heading", "-90"}, opts, error)) << error;
    EXPECT_DOUBLE_EQ(opts.companion_heading_deg, -90.0);
    // The flag records that a heading was typed, which the number alone could not show if the user
    // typed the default.
    EXPECT_TRUE(opts.companion_heading_given);
    sim::SimOptions defaults;
    EXPECT_TRUE(defaults.companion.empty());
    EXPECT_FALSE(defaults.companion_heading_given);
}

TEST(CompanionOptions, BadValuesGetAClearError)
{
    struct Case {
        std::vector<const char *> args;
        const char *error;
    };
    // The error quotes the whole value as typed, not the faulty item: for "pose,pose" both names
    // appear. A stream may be listed once, and a rate of 0 is refused.
    const Case CASES[] = {
        {{"--companion"}, "option --companion needs a value"},
        {{"--companion", ""}, "bad value for --companion: ''"},
        {{"--companion", "flow"}, "bad value for --companion: 'flow'"},
        {{"--companion", "pose,"}, "bad value for --companion: 'pose,'"},
        {{"--companion", "pose,pose"}, "bad value for --companion: 'pose,pose'"},
        {{"--companion", "pose@0"}, "bad value for --companion: 'pose@0'"},
        {{"--companion", "pose@401"}, "bad value for --companion: 'pose@401'"},
        {{"--companion", "pose@"}, "bad value for --companion: 'pose@'"},
        {{"--companion-heading", "361"}, "bad value for --companion-heading: '361'"},
        {{"--companion-heading", "east"}, "bad value for --companion-heading: 'east'"},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        EXPECT_FALSE(parse(c.args, opts, error)) << c.error;
        // Compared in full, so any change to the parser's wording has to be made in the table as
        // well.
        EXPECT_EQ(error, c.error);
    }
}

TEST(CompanionOptions, TheCompanionTakesStopAndNoiseFaults)
{
    struct Case {
        const char *text;
        bool ok;
    };
    // Quality takes whole numbers: -1 and 100 pass, while 101 and 2.5 do not. A reset happens at
    // one moment, so it may have a start time but neither a value nor a duration. It also depends
    // on the device, as "cxof:reset" is refused, and the device name must match in full.
    const Case CASES[] = {
        {"companion:stop@8", true},
        {"companion:noise=3", true},
        {"companion:reset@12", true},
        {"companion:quality=-1", true},
        {"companion:quality=100@3+2", true},
        {"companion:quality=101", false},
        {"companion:quality=2.5", false},
        {"companion:reset=1", false},
        {"companion:reset@1+2", false}, // once, no duration
        {"cxof:reset", false},
        {"companions:stop", false},
    };
    for (const Case &c : CASES) {
        sim::DeviceFault f;
        std::string error;
        EXPECT_EQ(sim::parse_device_fault(c.text, f, error), c.ok) << c.text << ": " << error;
    }
}

} // namespace

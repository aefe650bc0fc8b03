// halvark-sim's air and water speed options: --airspeed lists, the
// waterspeed serial endpoint and the speed log's faults, with clear
// errors for bad values.
#include "sim/SimOptions.hpp"
#include "sim/devices/DeviceFault.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds command lines to the option parser and checks either the filled-in SimOptions or the exact
// error text. This helper takes the arguments by value and puts a program name in front, because
// the parser expects an argv whose first entry is not an option. Each parse starts from a fresh
// SimOptions, so nothing carries over between cases. The parser's result and error text are handed
// straight back to the test.
bool parse(std::vector<const char *> args, sim::SimOptions &opts, std::string &error)
{
    args.insert(args.begin(), "halvark-sim");
    return sim::parse_sim_options(int(args.size()), args.data(), opts, error);
}

TEST(AirspeedOptions, ListsTakeChipsWithTheirAddresses)
{
    struct Case {
        const char *list;
        std::vector<sim::AirspeedChip> chips;
    };
    // A chip without "@BUS:ADDR" gets bus 0 and its own default address, such as 0x28 for ms4525
    // and 0x21 for sdp33. Addresses may be hex or decimal: 109 is stored as 0x6D.
    const Case CASES[] = {
        {"ms4525", {{"ms4525", 0, 0x28}}},
        {"ms5525@1:0x77,sdp33", {{"ms5525", 1, 0x77}, {"sdp33", 0, 0x21}}},
        {"asp5033@0:109", {{"asp5033", 0, 0x6D}}},
        {"sdp31,sdp32@1:0x22", {{"sdp31", 0, 0x21}, {"sdp32", 1, 0x22}}},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        ASSERT_TRUE(parse({"--airspeed", c.list}, opts, error)) << c.list << ": " << error;
        // The sizes must agree before the loop, which indexes the parsed list by the expected
        // one's length.
        ASSERT_EQ(opts.airspeeds.size(), c.chips.size()) << c.list;
        for (size_t i = 0; i < c.chips.size(); i++) {
            EXPECT_EQ(opts.airspeeds[i].chip, c.chips[i].chip);
            EXPECT_EQ(opts.airspeeds[i].bus, c.chips[i].bus);
            EXPECT_EQ(opts.airspeeds[i].address, c.chips[i].address);
        }
    }
    sim::SimOptions defaults;
    EXPECT_TRUE(defaults.airspeeds.empty());
}

TEST(AirspeedOptions, BadValuesGetAClearError)
{
    struct Case {
        std::vector<const char *> args;
        const char *error;
    };
    // Several rows sit just past a limit: bus 2 where 0 and 1 exist, and 0x80 where seven bits end
    // at 0x7F. "sdp31,sdp32" names two different chips, but both default to bus 0 and address
    // 0x21, so they clash and the error names the later one.
    const Case CASES[] = {
        {{"--airspeed"}, "option --airspeed needs a value"},
        {{"--airspeed", "pitot"},
         "bad value for --airspeed: unknown chip 'pitot' (ms4525, ms5525, sdp31, sdp32, sdp33 or "
         "asp5033)"},
        {{"--airspeed", ""},
         "bad value for --airspeed: unknown chip '' (ms4525, ms5525, sdp31, sdp32, sdp33 or "
         "asp5033)"},
        {{"--airspeed", "ms4525@2:0x28"},
         "bad value for --airspeed: 'ms4525@2:0x28' (CHIP@BUS:ADDR, bus 0 or 1)"},
        {{"--airspeed", "ms4525@0:0x80"},
         "bad value for --airspeed: 'ms4525@0:0x80' (a 7-bit address)"},
        {{"--airspeed", "ms4525@0:"},
         "bad value for --airspeed: 'ms4525@0:' (CHIP@BUS:ADDR, bus 0 or 1)"},
        {{"--airspeed", "sdp31,sdp32"}, "bad value for --airspeed: two chips at sdp32"},
        {{"--serial1", "waterspeed@9600"}, "bad value for --serial1: 'waterspeed@9600'"},
        {{"--analog"}, "option --analog needs a value"},
        {{"--analog", "pitot@10"}, "bad value for --analog: 'pitot@10' (PIN 11 or 12)"},
        {{"--fault", "waterspeed:hold=-1"},
         "bad fault 'waterspeed:hold=-1': unknown kind or bad argument"},
        {{"--fault", "waterspeed:garble=2"},
         "bad fault 'waterspeed:garble=2': unknown kind or bad argument"},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        EXPECT_FALSE(parse(c.args, opts, error)) << c.args[0];
        // The whole message is compared, so rewording an error in the parser means changing its
        // row here.
        EXPECT_EQ(error, c.error);
    }
}

TEST(AirspeedOptions, WaterSpeedEndpointAndFaults)
{
    sim::SimOptions opts;
    std::string error;
    ASSERT_TRUE(parse({"--serial1", "waterspeed", "--fault", "waterspeed:hold=9.26", "--fault",
                       "waterspeed:garble@10+2", "--fault", "waterspeed:stop@20", "--fault",
                       "ms4525:noise=2"},
                      opts, error))
        << error;
    EXPECT_EQ(opts.serial[1].kind, sim::SerialEndpoint::Kind::WATERSPEED);
    // Repeated --fault options add up and keep their command-line order, which the indexes below
    // rely on.
    ASSERT_EQ(opts.faults.size(), 4u);
    EXPECT_EQ(opts.faults[0].kind, sim::DeviceFault::Kind::HOLD);
    // The value after "hold=" lands in the general factor field.
    EXPECT_DOUBLE_EQ(opts.faults[0].factor, 9.26);
    EXPECT_EQ(opts.faults[1].kind, sim::DeviceFault::Kind::GARBLE);
    // "@10+2" means start at 10 s and last 2 s, both stored in microseconds.
    EXPECT_EQ(opts.faults[1].start_us, 10000000u);
    EXPECT_EQ(opts.faults[1].duration_us, 2000000u);
    EXPECT_EQ(opts.faults[2].kind, sim::DeviceFault::Kind::STOP);
    EXPECT_EQ(opts.faults[3].kind, sim::DeviceFault::Kind::NOISE);
}

TEST(AirspeedOptions, WindVaneEndpointAndAnalogSensors)
{
    sim::SimOptions opts;
    std::string error;
    ASSERT_TRUE(parse(
        {"--serial2", "windvane", "--analog", "pitot@11,vane@12", "--fault", "windvane:garble@3"},
        opts, error))
        << error;
    EXPECT_EQ(opts.serial[2].kind, sim::SerialEndpoint::Kind::WINDVANE);
    // The analog list is kept as its original text rather than split into entries, although a pin
    // other than 11 or 12 is already refused during parsing.
    EXPECT_EQ(opts.analog_air, "pitot@11,vane@12");
    ASSERT_EQ(opts.faults.size(), 1u);
    EXPECT_EQ(opts.faults[0].kind, sim::DeviceFault::Kind::GARBLE);
}

} // namespace

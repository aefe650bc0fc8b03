// --leds OUT, --tones, --led-chip KIND@BUS, --pin-log GPIO and --usb host|none: accepted forms and
// the errors of bad ones (which make halvark-sim exit with status 2).
#include "sim/SimOptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the simulator's option parser over short argument lists and compares the SimOptions it
// leaves behind. In the --leds, --led-chip and --pin-log tables a refused value must leave the
// field at its default, and a fresh object per row makes sure that default isn't something an
// earlier row stored. For --leds, --led-chip and --usb a refusal must also name the option in the
// error. The argument count handed over includes the program name at index 0.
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
        // Compared for refused rows too: "9" must leave 0 here, not a stored 9 with an error
        // beside it.
        EXPECT_EQ(opts.led_output, c.output);
        if (!c.ok) {
            EXPECT_NE(error.find("--leds"), std::string::npos) << error;
        }
    }
    EXPECT_EQ(sim::SimOptions().led_output, 0);
}

// A flag takes no value, so two arguments, the program name and the option, are a complete command
// line.
TEST(NotifyOptions, TonesIsAFlag)
{
    sim::SimOptions opts;
    std::string error;
    const char *argv[] = {"halvark-sim", "--tones"};
    EXPECT_TRUE(sim::parse_sim_options(2, argv, opts, error)) << error;
    EXPECT_TRUE(opts.tones);
    EXPECT_FALSE(sim::SimOptions().tones);
}

// The kind must match a known name in full, so one letter too few or too many is refused, and the
// bus is exactly "0" or "1": "toshiba@01" fails although its number would be 1. A refusal leaves
// the kind empty and the bus 0.
TEST(NotifyOptions, LedChipTakesAKindAndABus)
{
    struct Case {
        const char *value;
        bool ok;
        const char *kind;
        int bus;
    } cases[] = {
        {"toshiba@0", true, "toshiba", 0},
        {"toshiba@1", true, "toshiba", 1},
        {"lp5562@0", true, "lp5562", 0},
        {"is31fl3195@1", true, "is31fl3195", 1},
        {"pca9685@1", true, "pca9685", 1},
        {"toshiba", false, "", 0},
        {"toshiba@2", false, "", 0},
        {"toshiba@01", false, "", 0},
        {"toshib@0", false, "", 0},
        {"toshibaa@0", false, "", 0},
        {"@0", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sim::SimOptions opts;
        std::string error;
        const char *argv[] = {"halvark-sim", "--led-chip", c.value};
        EXPECT_EQ(sim::parse_sim_options(3, argv, opts, error), c.ok) << error;
        EXPECT_EQ(opts.led_chip, c.kind);
        EXPECT_EQ(opts.led_chip_bus, c.bus);
        if (!c.ok) {
            EXPECT_NE(error.find("--led-chip"), std::string::npos) << error;
        }
    }
    EXPECT_TRUE(sim::SimOptions().led_chip.empty());
}

// The accepted pads run from 50 to 58, with 49 and 59 as the first values outside. "5x" shows that
// trailing text is refused rather than cut off.
TEST(NotifyOptions, PinLogTakesOneGpioPad)
{
    struct Case {
        const char *value;
        bool ok;
        int gpio;
    } cases[] = {
        {"50", true, 50}, {"55", true, 55}, {"58", true, 58}, {"49", false, 0},
        {"59", false, 0}, {"5x", false, 0}, {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        sim::SimOptions opts;
        std::string error;
        const char *argv[] = {"halvark-sim", "--pin-log", c.value};
        EXPECT_EQ(sim::parse_sim_options(3, argv, opts, error), c.ok) << error;
        EXPECT_EQ(opts.pin_log, c.gpio);
    }
    EXPECT_EQ(sim::SimOptions().pin_log, 0);
}

TEST(NotifyOptions, UsbNoneLeavesTheConsolePortWithoutAnEndpoint)
{
    using Kind = sim::SerialEndpoint::Kind;
    // For rows with ok false only the error is checked, so their host and serial0 columns are
    // never read.
    struct Case {
        std::vector<const char *> args;
        bool ok;
        bool host;
        Kind serial0;
    } cases[] = {
        {{}, true, true, Kind::TCP},
        {{"--usb", "host"}, true, true, Kind::TCP},
        {{"--usb", "none"}, true, false, Kind::NONE},
        {{"--usb", "none", "--serial0", "none"}, true, false, Kind::NONE},
        {{"--serial0", "none", "--usb", "none"}, true, false, Kind::NONE},
        // No console to attach a client to, in either order.
        {{"--usb", "none", "--serial0", "tcp:5760"}, false, false, Kind::TCP},
        {{"--serial0", "pty", "--usb", "none"}, false, false, Kind::PTY},
        {{"--usb", "off"}, false, true, Kind::TCP},
        {{"--usb", ""}, false, true, Kind::TCP},
        {{"--usb"}, false, true, Kind::TCP},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv = {"halvark-sim"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string trace;
        // The rows differ in length and have no single value to print, so the joined arguments
        // identify the failing one.
        for (const char *a : c.args) {
            trace += std::string(a) + " ";
        }
        SCOPED_TRACE(trace);
        sim::SimOptions opts;
        std::string error;
        EXPECT_EQ(sim::parse_sim_options(int(argv.size()), argv.data(), opts, error), c.ok)
            << error;
        if (!c.ok) {
            EXPECT_NE(error.find("--usb"), std::string::npos) << error;
            // After a refusal the contents of opts are not compared.
            continue;
        }
        EXPECT_EQ(opts.usb_host, c.host);
        // With --usb none the first port changes from its TCP default to NONE without a --serial0
        // argument, and an explicit --serial0 none agrees with it in either order.
        EXPECT_EQ(opts.serial[0].kind, c.serial0);
        EXPECT_EQ(opts.serial[1].kind, Kind::TCP) << "the other ports keep their endpoints";
    }
}

} // namespace

// halvark-sim's --rpm-pin option: a GPIO pin and what turns the sensor (the
// left wheel, a set frequency or a cup anemometer in the wind), with clear
// errors for anything else.
#include "sim/SimOptions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RpmPinOptions, PinAndSource)
{
    struct Case {
        const char *value;
        bool ok;
        int pin;
        double hz;
        bool wind;
    };
    const Case CASES[] = {
        {"54", true, 54, 0.0, false},       // a pulse a wheel revolution
        {"50:100", true, 50, 100.0, false}, // a set frequency
        {"57:wind", true, 57, 0.0, true},   // the anemometer
        {"49:wind", false, -1, 0, false},   {"58", false, -1, 0, false}, // pins 50..57
        {"54:0", false, -1, 0, false},      {"54:10001", false, -1, 0, false},
        {"54:", false, -1, 0, false},       {"54:winds", false, -1, 0, false},
        {"54:Wind", false, -1, 0, false},
    };
    for (const Case &c : CASES) {
        std::vector<const char *> args = {"halvark-sim", "--rpm-pin", c.value};
        sim::SimOptions opts;
        std::string error;
        EXPECT_EQ(sim::parse_sim_options(int(args.size()), args.data(), opts, error), c.ok)
            << c.value << ": " << error;
        if (c.ok) {
            EXPECT_EQ(opts.rpm_pin, c.pin) << c.value;
            EXPECT_EQ(opts.rpm_hz, c.hz) << c.value;
            EXPECT_EQ(opts.rpm_wind, c.wind) << c.value;
        } else {
            EXPECT_NE(error.find(c.value), std::string::npos) << c.value << ": " << error;
        }
    }
}

} // namespace

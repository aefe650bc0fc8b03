// halvark-sim's NeoPixel string over a whole run: the state sequence in
// 100 ms steps before the GPS fix, disarmed with it, armed and disarmed
// again, as the simulator decodes the output's bursts; led_checks.py
// holds the expected steps and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Leds, NeoPixelStringOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/led_checks.py");
}

} // namespace

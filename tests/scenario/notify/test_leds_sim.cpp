// halvark-sim's NeoPixel string over a whole run: the state sequence in
// 100 ms steps before the GPS fix, disarmed with it, armed and disarmed
// again, as the simulator decodes the output's bursts; led_checks.py
// holds the expected steps and prints one line per check. The Toshiba
// chip model on I2C bus 0 likewise, read back from its registers
// (toshiba_checks.py), through a transmitter's silence, with the GPS
// failed from the start (toshiba_gps_checks.py), and under the
// ground station's LED_CONTROL and the armed-red override
// (led_override_checks.py). The string again while the GPS receiver
// reports poor accuracies (gps_glitch_checks.py) and while the safety
// switch holds the outputs (safety_checks.py), and the string and the
// chip on a board without a USB host (usb_none_checks.py).

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Leds, NeoPixelStringOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/led_checks.py");
}

TEST(Leds, ToshibaChipOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/toshiba_checks.py");
}

TEST(Leds, ToshibaChipWithoutAGpsFix)
{
    sim_scripts::expect_checks("tests/scenario/notify/toshiba_gps_checks.py");
}

TEST(Leds, OverrideSourcesOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/led_override_checks.py");
}

TEST(Leds, NeoPixelStringWhileTheGpsGlitches)
{
    sim_scripts::expect_checks("tests/scenario/notify/gps_glitch_checks.py");
}

TEST(Leds, NeoPixelStringWhileTheSafetySwitchIsOn)
{
    sim_scripts::expect_checks("tests/scenario/notify/safety_checks.py");
}

TEST(Leds, StringAndChipAtTheirBrightLevelWithoutUsb)
{
    sim_scripts::expect_checks("tests/scenario/notify/usb_none_checks.py");
}

} // namespace

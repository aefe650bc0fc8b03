// halvark-sim's plain buzzer on GPIO 55 over whole runs: its start-up,
// arming and disarming patterns as a logic probe on the pad records them,
// with the on level high and low, and no buzzer without a pin;
// buzzer_checks.py holds the expected patterns and prints one line per
// check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Buzzer, GpioBuzzerOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/buzzer_checks.py");
}

} // namespace

// halvark-sim's button reports over a whole run: BUTTON_CHANGE once a
// second for ten seconds after each change of the button's pad, with its
// level, as a ground station receives them; button_checks.py holds the
// checks and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Buttons, ReportsOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/button_checks.py");
}

} // namespace

// halvark-sim's mission, rally and fence lists as a ground station sees
// them: the independent client (tools/hk_mavlink.py) uploads, downloads and
// clears over serial 1, 0 and the MAVLink 1 serial 2; mission_checks.py holds
// the exchanges and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Mission, ItemListsOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/mission/mission_checks.py");
}

} // namespace

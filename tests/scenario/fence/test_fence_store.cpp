// halvark-sim's fence store as a ground station sees it: the independent
// client (tools/hk_mavlink.py) uploads and downloads fences over serial 1,
// reads the storage image and "@MISSION/fence.dat", switches the fence
// and reads its reports, across restarts; fence_store_checks.py holds the
// exchanges and prints one line per check; fence_prearm_checks.py asks
// for arming on fresh boots.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FenceStore, UploadsDownloadsAndRestartsOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/fence/fence_store_checks.py");
}

// One wiped boot per arming-check case: each text the fence refuses
// arming with, at critical severity, and the cases that arm.
TEST(FenceStore, ArmingChecksOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/fence/fence_prearm_checks.py");
}

} // namespace

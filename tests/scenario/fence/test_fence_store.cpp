// halvark-sim's fence store as a ground station sees it: the independent
// client (tools/hk_mavlink.py) uploads and downloads fences over serial 1,
// reads the storage image and "@MISSION/fence.dat", switches the fence
// and reads its reports, across restarts; fence_store_checks.py holds the
// exchanges and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FenceStore, UploadsDownloadsAndRestartsOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/fence/fence_store_checks.py");
}

} // namespace

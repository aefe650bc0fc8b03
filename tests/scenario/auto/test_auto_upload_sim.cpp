// Auto mode in halvark-sim with a mission uploaded from a waypoint file by
// the independent client (tools/hk_mavlink.py), and the rally points by
// file transfer as "@MISSION/rally.dat": the reach texts, MISSION_ITEM_REACHED
// and MISSION_CURRENT of each lap, the truth at each waypoint, resuming
// (MIS_RESTART 0) and restarting (1) after leaving Auto, and what the rover
// does after the last item for each MIS_DONE_BEHAVE; then a mission with
// do and condition commands (a hold, a speed change, a camera shot at a
// distance, a jump back for a second lap); the camera's status messages.
// auto_upload_checks.py holds the exchanges and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AutoUpload, UploadedMissionDrivesInEveryEndBehaviour)
{
    sim_scripts::expect_checks("tests/scenario/auto/auto_upload_checks.py");
}

} // namespace

// halvark-sim as a boat with a depth sounder, driven by the independent
// client (tools/hk_mavlink.py): WATER_DEPTH and RAW_IMU's magnetic field
// judged against the simulator's --truth file, the DPTH log records, and
// the transmitter calibration flag refusing a forced arm; boat_checks.py
// holds the exchanges and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GcsBoat, DepthAndFieldMatchTheTruth)
{
    sim_scripts::expect_checks("tests/scenario/gcs_boat/boat_checks.py");
}

} // namespace

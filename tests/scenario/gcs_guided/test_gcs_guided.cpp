// halvark-sim driven to Guided targets by the independent client
// (tools/hk_mavlink.py): a DO_REPOSITION and a
// SET_POSITION_TARGET_GLOBAL_INT, their arrival and the streamed
// estimate and navigation messages judged against the simulator's
// --truth file; guided_checks.py holds the exchanges and prints one line
// per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GcsGuided, TargetsReachedAndTelemetryMatchesTheTruth)
{
    sim_scripts::expect_checks("tests/scenario/gcs_guided/guided_checks.py");
}

} // namespace

// The path planner in halvark-sim: an exclusion square and an exclusion
// circle 30 m north between the rover and a Guided destination 60 m north,
// uploaded as a ground station would; pathplanner_checks.py drives each
// run and judges the --truth rows.
#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PathPlanner, DetoursRoundExclusionZonesAndArrives)
{
    const char *const runs[] = {" 2 square", " 2 circle", " 1 square", " 1 circle"};
    for (const char *args : runs) {
        SCOPED_TRACE(args);
        sim_scripts::expect_checks("tests/scenario/pathplanner/pathplanner_checks.py", args);
    }
}

TEST(PathPlanner, WithoutPlannerTheRoverStopsShortOfTheZone)
{
    sim_scripts::expect_checks("tests/scenario/pathplanner/pathplanner_checks.py", " 0 square");
}

// Avoidance off and FENCE_ACTION 2: the rover drives into the square and
// the fence holds it there (ERR 9/4, Hold), the log's start carrying the
// fence.
TEST(PathPlanner, WithoutAvoidanceTheFenceHoldsTheRoverInTheZone)
{
    sim_scripts::expect_checks("tests/scenario/pathplanner/pathplanner_checks.py",
                               " 0 square breach");
}

} // namespace

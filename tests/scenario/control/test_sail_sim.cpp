// halvark-sim as a sailboat with the simulated NMEA wind sensor, driven in
// Guided by the independent client (tools/hk_mavlink.py) and judged against
// the truth and the card's log: sail_checks.py holds the exchanges and
// prints one line per check with the figure it measured (tacks, the
// closest heading to the wind, cross-track).

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

constexpr const char *SCRIPT = "tests/scenario/control/sail_checks.py";

TEST(SailSim, TacksUpwindToAPointDeadToWindward)
{
    sim_scripts::expect_checks(SCRIPT, " upwind");
}

TEST(SailSim, ReachesAPointAcrossTheWindWithoutATack)
{
    sim_scripts::expect_checks(SCRIPT, " beam");
}

} // namespace

// halvark-sim driven in Guided and RTL by the independent client
// (tools/hk_mavlink.py) and judged against the truth and the card's log:
// guided_checks.py holds the exchanges and prints one line per check with
// the figure it measured (cross-track, speeds, delays, distances).

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

constexpr const char *SCRIPT = "tests/scenario/control/guided_checks.py";

TEST(GuidedSim, StraightLegsOnEachFrame)
{
    // The rover's run also carries the log's records, the heading and
    // turn-rate targets with their time-out, and the GPS jump.
    for (const char *c : {"leg-rover", "leg-skid", "leg-boat"}) {
        SCOPED_TRACE(c);
        sim_scripts::expect_checks(SCRIPT, std::string(" ") + c);
    }
}

TEST(GuidedSim, CrashCheckHoldsAndDisarms)
{
    for (const char *c : {"crash-hold", "crash-disarm"}) {
        SCOPED_TRACE(c);
        sim_scripts::expect_checks(SCRIPT, std::string(" ") + c);
    }
}

TEST(GuidedSim, ReturnsToTheNearerOfRallyPointAndHome)
{
    sim_scripts::expect_checks(SCRIPT, " rally");
}

} // namespace

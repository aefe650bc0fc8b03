// halvark-sim's ground-station links as a ground station sees them: the
// independent client (tools/hk_mavlink.py) drives the simulator on three
// TCP ports; gcs_link_checks.py holds the exchanges and prints one line per
// check. Vehicle time comes from the simulator's TIMESYNC answers.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GcsLink, GroundStationExchanges)
{
    sim_scripts::expect_checks("tests/scenario/gcs_link/gcs_link_checks.py");
}

} // namespace

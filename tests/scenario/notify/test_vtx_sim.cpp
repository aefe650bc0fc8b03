// halvark-sim's video-transmitter settings over a whole run: a stored
// power that is no level snapped to the one below, and the six positions
// of an RC switch (function 94) as a ground station reads VTX_POWER and
// the pit-mode bit; vtx_checks.py holds the checks and prints one line
// per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(VideoTransmitter, SettingsOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/notify/vtx_checks.py");
}

} // namespace

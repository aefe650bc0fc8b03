// CAN forwarding in halvark-sim as a ground station sees it: the
// independent client asks for bus 1 over serial 1 with PiccoloCAN and
// four simulated ESCs on the bus; can_forward_checks.py holds the
// exchanges and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CanForward, FramesOverTheLinkOfTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/can_forward/can_forward_checks.py");
}

} // namespace

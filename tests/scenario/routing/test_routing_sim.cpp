// halvark-sim's forwarding between links as its peers see it: a ground
// station on serial 1 and a fake gimbal on serial 2 (routing_checks.py
// holds the exchanges and prints one line per check).

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Routing, ForwardingOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/routing/routing_checks.py");
}

} // namespace

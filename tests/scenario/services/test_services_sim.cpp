// halvark-sim's serial tunnel (SERIAL_CONTROL), serial passthrough and raw
// device access (DEVICE_OP) as a ground station on its TCP links sees them (services_checks.py
// holds the exchanges and prints one line per check).

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Services, SerialTunnelPassthroughAndDeviceAccessOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/services/services_checks.py");
}

} // namespace

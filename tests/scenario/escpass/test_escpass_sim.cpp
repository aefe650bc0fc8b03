// halvark-sim's ESC configuration passthrough as a configurator sees it:
// the independent configurator (tools/hk_escpass.py) on serial 0 reads
// and writes the simulated ESC bootloaders' flash and EEPROM through the
// vehicle, a ground station on serial 1 watches arming and the outputs;
// escpass_checks.py holds the exchanges and prints one line per check;
// escpass_moving_checks.py the session ended by the rover moving.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EscPassthrough, ConfiguratorOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/escpass/escpass_checks.py");
}

TEST(EscPassthrough, RefusedOnceTheVehicleMoves)
{
    sim_scripts::expect_checks("tests/scenario/escpass/escpass_moving_checks.py");
}

} // namespace

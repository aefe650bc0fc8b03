// halvark-sim's signed links as a ground station sees them: the
// independent client (tools/hk_mavlink.py) installs a key on one port and
// checks every port's frames with hashlib; signing_checks.py holds the
// exchanges and prints one line per check.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Signing, SignedLinksOnTheSimulator)
{
    sim_scripts::expect_checks("tests/scenario/signing/signing_checks.py");
}

} // namespace

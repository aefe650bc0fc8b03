// The signing key stays on the chip: key_checks.py installs a known key on
// halvark-sim, fetches the storage files, backups and an armed log with the
// independent client (tools/hk_mavlink.py) and looks for the key's bytes in
// each, in the simulator binary and in the chip images when the arm tree
// (build/arm) is built beside this one.

#include "tests/scenario/ScriptChecks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SigningKeys, TheKeyIsInNoFileLogOrImage)
{
    const std::string root = HK_SOURCE_DIR;
    sim_scripts::expect_checks("tests/scenario/signing_keys/key_checks.py",
                               " '" + root + "/build/arm/halvark.bin' '" + root +
                                   "/build/arm/halvark.elf'");
}

} // namespace

// The signing key stays on the chip: key_checks.py installs a known key on
// halvark-sim, fetches the storage files, backups and an armed log with the
// independent client (tools/hk_mavlink.py) and looks for the key's bytes in
// each, in the simulator binary and in the chip images when the arm tree
// (build/arm) is built beside this one.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(SigningKeys, TheKeyIsInNoFileLogOrImage)
{
    char tmpl[] = "/tmp/hk_keysXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string root = HK_SOURCE_DIR;
    const std::string cmd = "python3 '" + root + "/tests/scenario/signing_keys/key_checks.py' '" +
                            HK_SIM_BINARY + "' '" + dir + "' '" + root +
                            "/build/arm/halvark.bin' '" + root + "/build/arm/halvark.elf'";
    std::string out;
    const int status = host_tools::run(cmd, out);
    EXPECT_EQ(status, 0) << out;
    // One "PASS name" or "FAIL name" line per check.
    EXPECT_EQ(("\n" + out).find("\nFAIL "), std::string::npos) << out;
    EXPECT_NE(out.find("PASS "), std::string::npos) << out;
    (void)system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

#pragma once
// The scenario scripts that drive halvark-sim with the independent client
// (tools/hk_mavlink.py) as a ground station would: each is run as
//   python3 SCRIPT HALVARK_SIM STATE_DIR [ARGS...]
// in a fresh temporary state directory, removed afterwards, and prints one
// "PASS name" or "FAIL name" line per check, exiting non-zero when any
// failed. A test passes when the script exits 0, printed at least one PASS
// and no FAIL; the script's whole output is shown otherwise.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sim_scripts {

// script: relative to the source tree; args: appended to the command line
// as they are (quote them).
inline void expect_checks(const std::string &script, const std::string &args = "")
{
    char tmpl[] = "/tmp/hk_scenarioXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string root = HK_SOURCE_DIR;
    std::string out;
    const int status = host_tools::run(
        "python3 '" + root + "/" + script + "' '" + HK_SIM_BINARY + "' '" + dir + "'" + args, out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(("\n" + out).find("\nFAIL "), std::string::npos) << out;
    EXPECT_NE(out.find("PASS "), std::string::npos) << out;
    (void)system(("rm -rf '" + dir + "'").c_str());
}

} // namespace sim_scripts

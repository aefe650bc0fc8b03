// halvark-sim's forwarding between links as its peers see it: a ground
// station on serial 1 and a fake gimbal on serial 2 (routing_checks.py
// holds the exchanges and prints one line per check).

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string repo_root()
{
    std::string root(HK_TEST_DATA_DIR);
    root.erase(root.rfind("/tests/data"));
    return root;
}

TEST(Routing, ForwardingOnTheSimulator)
{
    char tmpl[] = "/tmp/hk_routingXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string cmd = "python3 '" + repo_root() +
                            "/tests/scenario/routing/routing_checks.py' '" + HK_SIM_BINARY + "' '" +
                            dir + "'";
    std::string out;
    const int status = host_tools::run(cmd, out);
    EXPECT_EQ(status, 0) << out;
    // One "PASS name" or "FAIL name" line per check.
    EXPECT_EQ(("\n" + out).find("\nFAIL "), std::string::npos) << out;
    EXPECT_NE(out.find("PASS "), std::string::npos) << out;
    (void)system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

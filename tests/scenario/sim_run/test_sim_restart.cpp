// halvark-sim across a reset of the simulated chip: the reset re-executes
// the process with the same command line, which must not repeat what only
// a first start does. A wipe happens once (the next boot reports the
// watchdog from the saved backup registers, not a power-on), and a stall
// asked for in the environment happens once.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

class SimRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simrestartXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
};

TEST_F(SimRestart, WipeAndStallApplyToTheFirstStartOnly)
{
    // Each start runs 12 simulated seconds; a stall at 5 s that came back
    // after every reset would restart for ever, hence the time bound.
    const std::string cmd = "HALVARK_SIM_STALL_S=5 timeout 60 '" + std::string(HK_SIM_BINARY) +
                            "' --speedup 0 --duration 12 --wipe --state-dir '" + dir +
                            "/state' --serial0 none --serial1 none --serial2 none --serial3 none";
    std::string out;
    ASSERT_EQ(host_tools::run(cmd, out), 0) << out;

    EXPECT_EQ(count_of(out, "main loop stalled"), 1U) << out;
    EXPECT_EQ(count_of(out, "halvark-sim: watchdog reset, restarting"), 1U) << out;
    const size_t reset_at = out.find("halvark-sim: watchdog reset, restarting");
    ASSERT_NE(reset_at, std::string::npos) << out;
    const std::string before = out.substr(0, reset_at);
    const std::string after = out.substr(reset_at);
    EXPECT_NE(before.find("last reset: power on"), std::string::npos) << out;
    EXPECT_NE(after.find("last reset: watchdog"), std::string::npos) << out;
    EXPECT_EQ(after.find("starting from power-on"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "halvark-sim: stopped"), 1U) << out;
}

} // namespace

// halvark-sim with Piccolo ESCs on the CAN bus (--can) and the bus traced
// to a file (--can-trace): disarmed, the board's side of the trace is the
// ESC disable broadcast alone, every 22 ms at the default 50 Hz, and each
// ESC answers from its own address; a bad --can value exits with status 2.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

class SimCan : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simcanXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

struct Line {
    double t_s;
    std::string sender, id, kind, rest;
};

TEST_F(SimCan, TraceHoldsOnlyTheDisableFromTheBoardWhileDisarmed)
{
    const std::string defaults = dir + "/defaults.parm";
    std::ofstream(defaults) << "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 4\n";
    const std::string trace = dir + "/trace.txt";
    std::string out;
    ASSERT_EQ(host_tools::run("'" HK_SIM_BINARY "' --speedup 0 --duration 4 --frame omni "
                              "--state-dir '" +
                                  dir + "/state' --defaults '" + defaults +
                                  "' --can piccolo-esc:1-4 --can-trace '" + trace +
                                  "' --serial0 none --serial1 none --serial2 none",
                              out),
              0)
        << out;
    std::ifstream in(trace);
    std::vector<Line> board;
    std::map<std::string, size_t> peers;
    for (std::string text; std::getline(in, text);) {
        std::istringstream s(text);
        Line l;
        s >> l.t_s >> l.sender >> l.id >> l.kind;
        std::getline(s, l.rest);
        if (l.sender == "fc") {
            board.push_back(l);
        } else {
            // Counted once the board has booted (its start-up holds the
            // simulated clock in long steps).
            if (l.t_s >= 1.5) {
                peers[l.sender]++;
            }
            // Each ESC sends from its own address (the id's last byte).
            EXPECT_EQ(l.id.substr(6), "0" + l.sender.substr(11)) << text;
        }
    }
    ASSERT_GE(board.size(), 50u) << out;
    for (size_t i = 0; i < board.size(); i++) {
        EXPECT_EQ(board[i].id + " " + board[i].kind + board[i].rest, "072020FF ext 2 AA C3");
        if (i > 1) {
            EXPECT_NEAR(board[i].t_s - board[i - 1].t_s, 0.022, 0.001) << i;
        }
    }
    // Four ESCs, each with status A and B at 50 Hz and C and warnings at
    // 10 Hz: 120 packets a second, over the last 2.5 s.
    ASSERT_EQ(peers.size(), 4u);
    for (const auto &p : peers) {
        EXPECT_NEAR(double(p.second), 2.5 * 120.0, 4.0) << p.first;
    }
}

TEST_F(SimCan, BadCanValuesExitWithStatusTwo)
{
    const char *const bad[] = {
        "--can toaster",
        "--can piccolo-esc:0",
        "--can piccolo-esc:1-17",
        "--can piccolo-esc:1 --can piccolo-esc:1",
        "--can piccolo-esc:1 --can-fault piccolo-esc:2:silent",
        "--can-trace",
    };
    for (const char *args : bad) {
        std::string out;
        EXPECT_EQ(host_tools::run("'" HK_SIM_BINARY "' " + std::string(args), out), 2)
            << args << out;
    }
}

} // namespace

// halvark-sim's SBUS output on serial 2 (protocol 15) read by the
// simulated receiver behind the user's inverter: outputs held at fixed
// pulses decode as (max(p, 875) - 875) x 1.6 + 1, at most 2047, unused
// outputs as 1; frames come at the rate asked for, every one clean.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Frame {
    unsigned long long at_us;
    std::vector<unsigned> values;
    std::string rest;
};

class SimSbusOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simsbusXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // Runs 6 s with the SBUS output at rate_hz; the frames printed.
    std::vector<Frame> run(int rate_hz)
    {
        const std::string defaults = dir + "/defaults.parm";
        std::ofstream(defaults) << "BRD_SAFETY_DEFLT 0\nSERIAL2_PROTOCOL 15\n"
                                << "SERVO_SBUS_RATE " << rate_hz << "\n"
                                << "SERVO1_FUNCTION 134\nSERVO1_MIN 875\n"
                                << "SERVO2_FUNCTION 135\nSERVO2_TRIM 1500\n"
                                << "SERVO3_FUNCTION 136\nSERVO3_MAX 1875\n"
                                << "SERVO4_FUNCTION 136\nSERVO4_MAX 2200\n";
        std::string out;
        EXPECT_EQ(host_tools::run("'" HK_SIM_BINARY "' --speedup 0 --duration 6 --state-dir '" +
                                      dir + "/state' --defaults '" + defaults +
                                      "' --serial0 none --serial1 none --serial2 sbus-out "
                                      "--serial3 none",
                                  out),
                  0)
            << out;
        std::vector<Frame> frames;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("sbus-out: ", 0) != 0) {
                continue;
            }
            std::istringstream cells(line.substr(10));
            Frame f;
            cells >> f.at_us;
            for (int i = 0; i < 16; i++) {
                unsigned v = 0;
                cells >> v;
                f.values.push_back(v);
            }
            std::getline(cells, f.rest);
            frames.push_back(f);
        }
        return frames;
    }

    std::string dir;
};

TEST_F(SimSbusOut, PulsesDecodeAtTheRateAskedFor)
{
    struct Case {
        int rate_hz;
        double interval_ms; // 1e6 / rate - 500 µs, taken at the next output cycle
    };
    const Case cases[] = {{50, 19.5}, {10, 99.5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate_hz);
        const std::vector<Frame> frames = run(c.rate_hz);
        ASSERT_GE(frames.size(), 10u);
        // The last second: the outputs settled.
        const Frame &last = frames.back();
        const std::vector<unsigned> expected = {1, 1001, 1601, 2047, 1, 1, 1, 1,
                                                1, 1,    1,    1,    1, 1, 1, 1};
        EXPECT_EQ(last.values, expected);
        std::vector<double> gaps;
        for (size_t i = 1; i < frames.size(); i++) {
            EXPECT_EQ(frames[i].rest, " flags 0") << "a clean frame at " << frames[i].at_us;
            gaps.push_back(double(frames[i].at_us - frames[i - 1].at_us) / 1000.0);
        }
        std::sort(gaps.begin(), gaps.end());
        const double median = gaps[gaps.size() / 2];
        // Frames leave on the output cycle after the interval (the rover's
        // loop: 2.5 ms at 400 Hz).
        EXPECT_GE(median, c.interval_ms);
        EXPECT_LE(median, c.interval_ms + 3.0);
        EXPECT_GE(gaps.front(), c.interval_ms) << "never early";
    }
}

} // namespace

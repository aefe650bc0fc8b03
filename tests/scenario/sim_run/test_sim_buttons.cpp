// halvark-sim with a button on GPIO 55 (servo output 6's pad, its output
// unassigned) driven by the scenario script: the button's function runs
// once at boot with its state, then on every change held 50 ms (read at
// 5 Hz), never on a 30 ms blip; AUXF records (function, position 0 low 2
// high, source 2 the button) say when. Pin 54 with output 5 in use is
// refused with the output to free.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string repo_root()
{
    std::string root(HK_TEST_DATA_DIR);
    root.erase(root.rfind("/tests/data"));
    return root;
}

class SimButtons : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simbtnXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    int run_sim(const std::string &script, const std::string &defaults, unsigned duration_s)
    {
        std::ofstream(dir + "/script.txt") << script;
        std::ofstream(dir + "/defaults.parm") << defaults;
        return host_tools::run("'" HK_SIM_BINARY "' --speedup 0 --wipe --duration " +
                                   std::to_string(duration_s) + " --state-dir '" + dir +
                                   "/state' --serial0 none --serial1 none --serial2 none "
                                   "--serial3 none --defaults '" +
                                   dir + "/defaults.parm' --script '" + dir + "/script.txt'",
                               console);
    }

    // The CSV rows of one record type from the first log; empty when the
    // card image cannot be read.
    std::vector<std::vector<long>> csv(const char *type)
    {
        std::vector<std::vector<long>> rows;
        const std::string mcopy = host_tools::mtools("mcopy");
        std::string out;
        if (mcopy.empty() ||
            host_tools::run(mcopy + " -n -i '" + dir +
                                "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir + "/log.bin'",
                            out) != 0) {
            return rows;
        }
        (void)host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv " + type +
                                  " '" + dir + "/log.bin' 2>/dev/null",
                              out);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) {
                continue;
            }
            std::vector<long> row;
            std::istringstream fields(line);
            for (std::string f; std::getline(fields, f, ',');) {
                row.push_back(strtol(f.c_str(), nullptr, 10));
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::string dir;
    std::string console;
};

TEST_F(SimButtons, APressHeldFiftyMillisecondsRunsTheFunction)
{
    // Inverted (BTN_OPTIONS1 2): the pad pulled high reads released, low
    // pressed. Function 30: the lost-vehicle sound.
    const std::string defaults = "LOG_DISARMED 1\nBTN_ENABLE 1\nBTN_PIN1 55\nBTN_OPTIONS1 2\n"
                                 "BTN_FUNC1 30\nSERVO6_FUNCTION -1\n";
    const std::string script = "6 pin 55 low\n8 pin 55 release\n10 pin 55 low\n"
                               "10.03 pin 55 release\n";
    ASSERT_EQ(run_sim(script, defaults, 12), 0) << console;
    const auto auxf = csv("AUXF");
    if (auxf.empty() && csv("PARM").empty()) {
        GTEST_SKIP() << "mtools not installed or no log";
    }
    std::vector<std::vector<long>> button;
    for (const auto &r : auxf) {
        ASSERT_EQ(r.size(), 5u); // time, function, position, source, result
        if (r[3] == 2) {
            button.push_back(r);
        }
    }
    ASSERT_EQ(button.size(), 3u) << "boot, press, release; the blip runs nothing";
    struct Expect {
        long pos;
        long after_us; // the pad's change (0: boot)
    };
    const Expect expected[] = {{0, 0}, {2, 6000000}, {0, 8000000}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(button[i][1], 30);
        EXPECT_EQ(button[i][2], expected[i].pos);
        if (expected[i].after_us != 0) {
            EXPECT_GE(button[i][0], expected[i].after_us + 50000);
            EXPECT_LE(button[i][0], expected[i].after_us + 260000);
        }
    }
}

TEST_F(SimButtons, APinOnAnOutputInUseIsRefused)
{
    ASSERT_EQ(run_sim("", "BTN_ENABLE 1\nBTN_PIN1 54\nSERVO5_FUNCTION 1\n", 8), 0) << console;
    EXPECT_NE(console.find("PreArm: BTN_PIN1=54, set SERVO5_FUNCTION=-1"), std::string::npos)
        << console;
}

} // namespace

// halvark-sim's outputs as its log records them: with the safety switch off
// at boot (BRD_SAFETY_DEFLT 0) and disarmed logging, every frame's RCOU
// records show its outputs at rest from the first record on: steering and
// throttles at trim (1500 µs), the sail winch at its minimum, unused
// outputs without pulses.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

struct FrameCase {
    const char *frame;
    // RCOU fields C1..C4 at rest, as the frame's wiring and the outputs'
    // default range (1100..1900, trim 1500) give them.
    double pulses_us[4];
};

class SimOutputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_simoutXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mcopy = host_tools::mtools("mcopy");
        if (mcopy.empty()) {
            GTEST_SKIP() << "mtools not installed: the card image cannot be read";
        }
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    std::string dir;
    std::string mcopy;
};

class SimFrames : public SimOutputs, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(SimFrames, EveryFrameBootsWithItsOutputsAtRest)
{
    const FrameCase &c = GetParam();
    const std::string defaults = dir + "/defaults.parm";
    // No radio failsafe: without a transmitter it would switch to Hold,
    // which lets a sailboat's mainsail out, part-way through the log.
    std::ofstream(defaults) << "BRD_SAFETY_DEFLT 0\nLOG_DISARMED 1\nFS_THR_ENABLE 0\n";
    std::string out;
    ASSERT_EQ(host_tools::run("'" HK_SIM_BINARY "' --speedup 0 --duration 8 --frame " +
                                  std::string(c.frame) + " --state-dir '" + dir +
                                  "/state' --defaults '" + defaults +
                                  "' --serial0 none --serial1 none --serial2 none --serial3 none",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run(mcopy + " -n -i '" + dir +
                                  "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir +
                                  "/log.bin'",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv RCOU '" +
                                  dir + "/log.bin'",
                              out),
              0)
        << out;

    std::istringstream rows(out);
    std::string row;
    std::getline(rows, row);
    ASSERT_EQ(row, "TimeUS,C1,C2,C3,C4,C5,C6,C7,C8,C9,C10,C11,C12,C13,C14");
    int n = 0;
    while (std::getline(rows, row)) {
        if (row.find(": warning: ") != std::string::npos) {
            continue; // a record cut at the log's tail
        }
        std::vector<double> f;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, ',');) {
            f.push_back(std::strtod(cell.c_str(), nullptr));
        }
        ASSERT_EQ(f.size(), 15u) << row;
        for (size_t i = 0; i < 14; i++) {
            EXPECT_EQ(f[i + 1], i < 4 ? c.pulses_us[i] : 0.0)
                << c.frame << " C" << i + 1 << ": " << row;
        }
        n++;
    }
    // 10 Hz from the log's opening about a second after boot, less what
    // is still buffered when the run stops.
    EXPECT_GE(n, 30) << out;
}

// The outputs' parameters under the names a user sets: the frame's
// defaults, the file's values over them, the relay's settings hidden while
// its function is 0, and the ESC telemetry store's offset in the vehicle
// base's group.
TEST_F(SimOutputs, OutputParametersCarryTheFramesAndTheFilesValues)
{
    const std::string defaults = dir + "/defaults.parm";
    std::ofstream(defaults)
        << "LOG_DISARMED 1\nESC_TLM_MAV_OFS 3\nRELAY2_PIN 58\nSERVO1_FUNCTION 51\n";
    std::string out;
    ASSERT_EQ(host_tools::run("'" HK_SIM_BINARY
                              "' --speedup 0 --duration 5 --frame sailboat --state-dir '" +
                                  dir + "/state' --defaults '" + defaults +
                                  "' --serial0 none --serial1 none --serial2 none --serial3 none",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run(mcopy + " -n -i '" + dir +
                                  "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir +
                                  "/log.bin'",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv PARM '" +
                                  dir + "/log.bin'",
                              out),
              0)
        << out;
    struct Case {
        const char *name;
        const char *value; // null: not listed
    };
    const Case cases[] = {
        {"SERVO1_FUNCTION", "51.0"}, {"SERVO3_FUNCTION", "70.0"}, {"SERVO4_FUNCTION", "89.0"},
        {"FRAME_CLASS", "2.0"},      {"FRAME_TYPE", "0.0"},       {"MOT_PWM_TYPE", "0.0"},
        {"SERVO_BLH_POLES", "14.0"}, {"ESC_TLM_MAV_OFS", "3.0"},  {"RELAY2_FUNCTION", "0.0"},
        {"RELAY2_PIN", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string(",") + c.name + ",";
        const size_t at = out.find(key);
        if (c.value == nullptr) {
            EXPECT_EQ(at, std::string::npos) << out;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << out;
        const size_t start = at + key.size();
        EXPECT_EQ(out.substr(start, out.find(',', start) - start), c.value);
    }
}

// DShot throttles and the ESCs' telemetry wire on serial port 2: the
// firmware asks each ESC in turn and logs what they answer, at rest.
TEST_F(SimOutputs, EscTelemetryReachesTheLog)
{
    const std::string defaults = dir + "/defaults.parm";
    std::ofstream(defaults)
        << "LOG_DISARMED 1\nBRD_SAFETY_DEFLT 0\nSERIAL2_PROTOCOL 16\nMOT_PWM_TYPE 6\n";
    std::string out;
    ASSERT_EQ(host_tools::run("'" HK_SIM_BINARY
                              "' --speedup 0 --duration 6 --frame skid --state-dir '" +
                                  dir + "/state' --defaults '" + defaults +
                                  "' --serial0 none --serial1 none --serial2 esc --serial3 none",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run(mcopy + " -n -i '" + dir +
                                  "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir +
                                  "/log.bin'",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv ESC '" +
                                  dir + "/log.bin'",
                              out),
              0)
        << out;
    std::istringstream rows(out);
    std::string row;
    std::getline(rows, row);
    ASSERT_EQ(row, "TimeUS,Instance,RPM,RawRPM,Volt,Curr,Temp,CTot,MotTemp,Err");
    int per_esc[3] = {};
    while (std::getline(rows, row)) {
        if (row.find(": warning: ") != std::string::npos) {
            continue;
        }
        std::vector<double> f;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, ',');) {
            f.push_back(std::strtod(cell.c_str(), nullptr));
        }
        ASSERT_EQ(f.size(), 10u) << row;
        ASSERT_TRUE(f[1] == 0.0 || f[1] == 2.0) << "only the throttles' outputs: " << row;
        per_esc[int(f[1])]++;
        EXPECT_EQ(f[2], 0.0) << "motors at rest: " << row;
        EXPECT_NEAR(f[4], 16.8, 0.05) << "a pack sagging only by the idle current noise: " << row;
        EXPECT_EQ(f[6], 25.0) << "ambient: " << row;
    }
    // Ten requests a second shared by two ESCs, logged from about a second.
    EXPECT_GE(per_esc[0], 10) << out;
    EXPECT_GE(per_esc[2], 10) << out;
}

// Raw passthrough: with SERVO1_FUNCTION 51 and SERVO3_FUNCTION 53 the
// scripted transmitter's channels 1 and 3 reach the steering and throttle
// pins as sent, disarmed or not, and follow a stick move.
TEST_F(SimOutputs, PassthroughCarriesTheTransmittersSticks)
{
    const std::string defaults = dir + "/defaults.parm";
    std::ofstream(defaults)
        << "LOG_DISARMED 1\nBRD_SAFETY_DEFLT 0\nSERVO1_FUNCTION 51\nSERVO3_FUNCTION 53\n";
    const std::string script = dir + "/rc.txt";
    std::ofstream(script) << "receiver sbus pin\nat 0 ch 1500 1500 1000 1500 1100 1100 1900 1165\n"
                             "at 6 ch1 1800\nat 6 ch3 1600\n";
    std::string out;
    ASSERT_EQ(host_tools::run("'" HK_SIM_BINARY "' --speedup 0 --duration 9 --state-dir '" + dir +
                                  "/state' --defaults '" + defaults + "' --rc '" + script +
                                  "' --serial0 none --serial1 none --serial2 none --serial3 none",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run(mcopy + " -n -i '" + dir +
                                  "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir +
                                  "/log.bin'",
                              out),
              0)
        << out;
    ASSERT_EQ(host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv RCOU '" +
                                  dir + "/log.bin'",
                              out),
              0)
        << out;
    std::istringstream rows(out);
    std::string row;
    std::getline(rows, row);
    int before = 0, after = 0;
    while (std::getline(rows, row)) {
        if (row.find(": warning: ") != std::string::npos) {
            continue;
        }
        std::vector<double> f;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, ',');) {
            f.push_back(std::strtod(cell.c_str(), nullptr));
        }
        ASSERT_GE(f.size(), 4u) << row;
        // The sticks move at 6 s, well after the log opened (the
        // calibrations at start-up take a few seconds).
        if (f[0] < 5.9e6) {
            EXPECT_EQ(f[1], 1500.0) << row;
            EXPECT_EQ(f[3], 1000.0) << row;
            before++;
        } else if (f[0] > 6.2e6) {
            EXPECT_EQ(f[1], 1800.0) << row;
            EXPECT_EQ(f[3], 1600.0) << row;
            after++;
        }
    }
    EXPECT_GE(before, 5) << out;
    EXPECT_GE(after, 10) << out;
}

INSTANTIATE_TEST_SUITE_P(Frames, SimFrames,
                         ::testing::Values(FrameCase{"rover", {1500, 0, 1500, 0}},
                                           FrameCase{"skid", {1500, 0, 1500, 0}},
                                           FrameCase{"omni", {1500, 1500, 1500, 1500}},
                                           FrameCase{"boat", {1500, 0, 1500, 0}},
                                           FrameCase{"sailboat", {1500, 0, 1500, 1100}},
                                           FrameCase{"balancebot", {1500, 0, 1500, 0}}),
                         [](const ::testing::TestParamInfo<FrameCase> &info) {
                             return std::string(info.param.frame);
                         });

} // namespace

namespace {

// The rover driven through its outputs: a scripted transmitter's throttle
// stick passes straight through to the throttle output (SERVO3_FUNCTION
// 53, raw channel 3), the ESC and motor take it, and the ground truth's
// speed settles where the rover's physics puts it: a pulse of 1700 µs is
// half throttle for an ESC calibrated to 1100..1900 (neutral 1500), the
// wheels turn at half their 5 m/s top speed, and rolling resistance takes
// tyre lag x coefficient x g = 0.02 s x 0.02 x 9.80665 m/s² off it.
TEST(SimDriving, TruthSpeedFollowsTheThrottleStick)
{
    char tmpl[] = "/tmp/hk_simdriveXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/defaults.parm")
        << "BRD_SAFETY_DEFLT 0\nSERVO1_FUNCTION 51\nSERVO3_FUNCTION 53\n";
    std::ofstream(dir + "/rc.txt") << "receiver sbus pin\n"
                                      "at 0 ch 1500 1500 1500 1500\n"
                                      "at 8 ch3 1700\n";
    std::string out;
    const int status = host_tools::run(
        "'" HK_SIM_BINARY "' --speedup 0 --wipe --duration 14 --frame rover --state-dir '" + dir +
            "/state' --defaults '" + dir + "/defaults.parm' --rc '" + dir + "/rc.txt' --truth '" +
            dir + "/truth.csv' --serial0 none --serial1 none --serial2 none --serial3 none",
        out);
    ASSERT_EQ(status, 0) << out;

    const double expected_m_s = 0.5 * 5.0 - 0.02 * 0.02 * 9.80665;
    constexpr double BOUND_M_S = 0.03; // the stick's SBUS step (0.625 µs) is 0.008 m/s
    std::ifstream csv(dir + "/truth.csv");
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    ASSERT_EQ(line.rfind("time_s,lat_deg,lon_deg,alt_m,pn_m,pe_m,pd_m,vn_m_s,ve_m_s,", 0), 0u)
        << line;
    int at_rest = 0, driving = 0;
    while (std::getline(csv, line)) {
        std::vector<double> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            f.push_back(std::strtod(cell.c_str(), nullptr));
        }
        ASSERT_GE(f.size(), 9u) << line;
        const double t = f[0];
        const double speed = std::hypot(f[7], f[8]);
        if (t > 1.0 && t < 8.0) {
            EXPECT_LT(speed, 0.01) << "stick at neutral, t = " << t;
            at_rest++;
        } else if (t > 11.0) {
            // 3 s after the stick moved: twelve motor time constants.
            EXPECT_NEAR(speed, expected_m_s, BOUND_M_S) << "t = " << t;
            driving++;
        }
    }
    EXPECT_GT(at_rest, 500);
    EXPECT_GT(driving, 200);
    (void)system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

namespace {

// A rover with a bipolar brushed motor driver (MOT_PWM_TYPE 4), the
// safety switch on at boot as by default: no pulses go out, and the board
// holds the driver at half duty, its stop, from the moment the output
// becomes brushed; no duty at all would drive it backwards at full speed.
TEST(SimDriving, ABipolarBrushedRoverStaysStillThroughTheBoot)
{
    char tmpl[] = "/tmp/hk_simbrushXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/defaults.parm") << "MOT_PWM_TYPE 4\n";
    std::string out;
    ASSERT_EQ(host_tools::run("'" HK_SIM_BINARY
                              "' --speedup 0 --wipe --duration 8 --frame rover --state-dir '" +
                                  dir + "/state' --defaults '" + dir + "/defaults.parm' --truth '" +
                                  dir +
                                  "/truth.csv' --serial0 none --serial1 none --serial2 "
                                  "none --serial3 none",
                              out),
              0)
        << out;
    EXPECT_NE(out.find("RCOut: Brush:1-3"), std::string::npos) << out;
    std::ifstream csv(dir + "/truth.csv");
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    int rows = 0;
    while (std::getline(csv, line)) {
        std::vector<double> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            f.push_back(std::strtod(cell.c_str(), nullptr));
        }
        ASSERT_GE(f.size(), 9u) << line;
        EXPECT_LT(std::hypot(f[7], f[8]), 0.01) << "t = " << f[0];
        rows++;
    }
    EXPECT_GT(rows, 700);
    (void)system(("rm -rf '" + dir + "'").c_str());
}

} // namespace

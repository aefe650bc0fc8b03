// halvark-sim running the vehicle with a scripted SBUS transmitter: the
// boot texts, the mode switch's changes, stick arming, the radio failsafe
// and its clearing, and the log they leave (MODE, ARM, EV, THR, NTUN,
// STER), read back with the independent log reader.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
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

constexpr const char *DEFAULTS =
    "BRD_SAFETY_DEFLT 0\nLOG_DISARMED 1\nMODE1 0\nMODE2 1\nMODE3 3\nMODE4 4\n"
    "MODE5 7\nMODE6 0\n";

// Times in seconds of simulated time. Channels: 1 steering, 3 throttle,
// 8 the mode switch.
constexpr const char *SCRIPT = "receiver sbus pin\n"
                               "at 0 ch 1500 1500 1500 1500 1500 1500 1500 1165\n"
                               // the mode switch through its bands, 1 s each
                               "at 10 ch8 1295\nat 11 ch8 1425\nat 12 ch8 1555\n"
                               "at 13 ch8 1685\nat 14 ch8 1815\nat 15 ch8 1165\n"
                               "at 16 ch8 1295\nat 16.15 ch8 1165\n"
                               // stick arming: 1.5 s (too short), then 2.5 s
                               "at 18 ch1 1900\nat 19.5 ch1 1500\nat 21 ch1 1900\n"
                               "at 23.5 ch1 1500\n"
                               // drive, then the transmitter falls silent
                               "at 24 ch3 1800\nat 27 silence 5\n"
                               // back, centred, a 1 s silence, then disarm
                               "at 32 ch3 1500\nat 35 silence 1\nat 38 ch1 1100\n"
                               "at 41 ch1 1500\n";

class VehicleSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_vehsimXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    int run_sim(unsigned duration_s)
    {
        std::ofstream(dir + "/rc.txt") << SCRIPT;
        std::ofstream(dir + "/defaults.parm") << DEFAULTS;
        const std::string args =
            " --speedup 0 --wipe --duration " + std::to_string(duration_s) + " --state-dir '" +
            dir + "/state' --serial0 none --serial1 none --serial2 none --serial3 none" +
            " --defaults '" + dir + "/defaults.parm' --rc '" + dir + "/rc.txt'" + " --truth '" +
            dir + "/truth.csv' --fault world:collision@26+0.5";
        return host_tools::run("'" HK_SIM_BINARY "'" + args, console);
    }

    bool copy_log()
    {
        const std::string mcopy = host_tools::mtools("mcopy");
        std::string out;
        return !mcopy.empty() &&
               host_tools::run(mcopy + " -n -i '" + dir +
                                   "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir +
                                   "/log.bin'",
                               out) == 0;
    }

    // The CSV rows of one record type, header dropped, fields as numbers.
    std::vector<std::vector<double>> csv(const char *type)
    {
        std::vector<std::vector<double>> rows;
        std::string out;
        (void)host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv " + type +
                                  " '" + dir + "/log.bin' 2>/dev/null",
                              out);
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) {
                continue;
            }
            std::vector<double> row;
            std::istringstream fields(line);
            for (std::string f; std::getline(fields, f, ',');) {
                row.push_back(strtod(f.c_str(), nullptr));
            }
            rows.push_back(row);
        }
        return rows;
    }

    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (size_t p = console.find(text); p != std::string::npos; p = console.find(text, p + 1)) {
            n++;
        }
        return n;
    }

    // Truth rows: time_s, horizontal speed (m/s), yaw (degrees), collided.
    struct Truth {
        double t_s, speed_m_s, yaw_deg;
        bool collided;
    };
    std::vector<Truth> truth()
    {
        std::vector<Truth> rows;
        std::ifstream in(dir + "/truth.csv");
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::vector<double> f;
            std::istringstream cells(line);
            for (std::string c; std::getline(cells, c, ',');) {
                f.push_back(strtod(c.c_str(), nullptr));
            }
            if (f.size() >= 29) {
                rows.push_back({f[0], std::hypot(f[7], f[8]), f[12], f[28] != 0.0});
            }
        }
        return rows;
    }
    const Truth *truth_at(const std::vector<Truth> &rows, double t_s)
    {
        for (const Truth &r : rows) {
            if (r.t_s >= t_s) {
                return &r;
            }
        }
        return nullptr;
    }

    std::string dir;
    std::string console;
};

TEST_F(VehicleSim, DrivesThroughModesArmingAndTheRadioFailsafe)
{
    ASSERT_EQ(run_sim(44), 0) << console;
    // Boot.
    EXPECT_EQ(count("\n\nInit "), 1u) << console;
    EXPECT_EQ(count("load_all took "), 1u);
    EXPECT_EQ(count("GCS text (severity 6): Beginning INS calibration. Do not move vehicle\n"), 1u);
    EXPECT_EQ(count("Halvark Ready"), 1u);
    // Arming, the failsafe (once: the 1 s silence gives nothing), disarming.
    EXPECT_EQ(count("GCS text (severity 6): Throttle armed\n"), 1u) << console;
    EXPECT_EQ(count("GCS text (severity 4): Radio Failsafe\n"), 1u) << console;
    EXPECT_EQ(count("GCS text (severity 6): Radio Failsafe Cleared\n"), 1u);
    EXPECT_EQ(count("GCS text (severity 6): Throttle disarmed\n"), 1u);

    // Motion from the truth: Manual drives from 24 s at throttle 1800 µs
    // with the steering centred; the collision from 26 s for 0.5 s stops
    // it; Hold after the failsafe (29 s) stops it within 3 s.
    const auto rows = truth();
    ASSERT_FALSE(rows.empty());
    const Truth *before = truth_at(rows, 25.9);
    const Truth *start = truth_at(rows, 24.5);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(start, nullptr);
    EXPECT_GT(before->speed_m_s, 2.0);
    double turn = std::fabs(before->yaw_deg - start->yaw_deg);
    turn = turn > 180.0 ? 360.0 - turn : turn;
    EXPECT_LT(turn, 5.0);
    const Truth *blocked = truth_at(rows, 26.45);
    ASSERT_NE(blocked, nullptr);
    EXPECT_TRUE(blocked->collided);
    EXPECT_EQ(blocked->speed_m_s, 0.0);
    const Truth *free_again = truth_at(rows, 26.9);
    ASSERT_NE(free_again, nullptr);
    EXPECT_FALSE(free_again->collided);
    EXPECT_GT(free_again->speed_m_s, 0.5);
    const Truth *held = truth_at(rows, 32.0);
    ASSERT_NE(held, nullptr);
    EXPECT_LT(held->speed_m_s, 0.1);

    if (!copy_log()) {
        GTEST_SKIP() << "mtools not installed: the card image cannot be read";
    }
    std::string out;
    EXPECT_EQ(host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --check '" +
                                  dir + "/log.bin'",
                              out),
              0)
        << out;

    // MODE: TimeUS,Mode,ModeNum,Rsn. Five switch moves, none for the
    // return to the current band or the blip, then Hold from the failsafe
    // (reason 4). The 7 Hz switch task runs every 7 or 8 loops of 20 ms
    // (140-160 ms): it first sees a move within one period (plus the SBUS
    // frame in flight), and the 200 ms debounce ends at its second read
    // after that, so a change lands 280-480 ms after the move.
    const auto modes = csv("MODE");
    struct Expected {
        double move_s;
        int mode, reason;
    };
    const Expected expected[] = {{10, 1, 1}, {11, 3, 1}, {12, 4, 1}, {13, 7, 1}, {14, 0, 1}};
    std::vector<std::vector<double>> changes;
    for (const auto &m : modes) {
        ASSERT_EQ(m.size(), 4u);
        if (m[0] > 9.5e6) {
            changes.push_back(m);
        }
    }
    ASSERT_EQ(changes.size(), 6u);
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(int(changes[i][2]), expected[i].mode) << i;
        EXPECT_EQ(int(changes[i][3]), expected[i].reason) << i;
        EXPECT_GE(changes[i][0], (expected[i].move_s + 0.28) * 1e6) << i;
        EXPECT_LE(changes[i][0], (expected[i].move_s + 0.48) * 1e6) << i;
    }
    // The silence starts after the frame at 27 s; the failsafe acts 2 s
    // later (500 ms without input, then FS_TIMEOUT 1.5 s), each step
    // noticed at the next 20 ms loop.
    EXPECT_EQ(int(changes[5][2]), 4);
    EXPECT_EQ(int(changes[5][3]), 4);
    EXPECT_GE(changes[5][0], 28.98e6);
    EXPECT_LE(changes[5][0], 29.06e6);

    // ARM: TimeUS,ArmState,ArmChecks,Forced,Method; armed by the stick
    // (method 0) 2.0-2.1 s after it moved at 21 s, disarmed 2 s after 38 s.
    const auto arms = csv("ARM");
    ASSERT_EQ(arms.size(), 2u);
    EXPECT_EQ(int(arms[0][1]), 1);
    EXPECT_EQ(int(arms[0][4]), 0);
    EXPECT_GE(arms[0][0], 23.0e6);
    EXPECT_LE(arms[0][0], 23.1e6);
    EXPECT_EQ(int(arms[1][1]), 0);
    EXPECT_EQ(int(arms[1][4]), 0);
    EXPECT_GE(arms[1][0], 40.0e6);
    EXPECT_LE(arms[1][0], 40.1e6);
    // EV: 10 armed, 11 disarmed.
    std::vector<int> events;
    for (const auto &e : csv("EV")) {
        if (e[1] == 10 || e[1] == 11) {
            events.push_back(int(e[1]));
        }
    }
    EXPECT_EQ(events, (std::vector<int>{10, 11}));

    // THR, NTUN and STER at 10 Hz while armed; THR's Speed is NaN without
    // a speed source.
    for (const char *type : {"THR", "NTUN", "STER"}) {
        size_t n = 0;
        for (const auto &r : csv(type)) {
            n += r[0] >= 24e6 && r[0] < 34e6 ? 1 : 0;
        }
        EXPECT_GE(n, 90u) << type;
        EXPECT_LE(n, 110u) << type;
    }
    std::string thr;
    (void)host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv THR '" + dir +
                              "/log.bin' 2>/dev/null | tail -n 5",
                          thr);
    EXPECT_NE(thr.find("nan"), std::string::npos) << thr;
}

} // namespace

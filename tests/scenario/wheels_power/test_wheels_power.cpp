// halvark-sim with the power module's pack, RPM pulses and wheel
// encoders on the servo outputs' pads: the firmware's BAT, RPM and WENC
// records against the simulator's truth and its injected faults.
//
// The rover drives through raw passthrough (SERVO3_FUNCTION 53: the
// scripted transmitter's channel 3 is its throttle): 1600 µs is a quarter
// of full throttle, wheels at a quarter of the rover's 5 m/s, 1.25 m/s.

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

const char *const DRIVE_DEFAULTS = "LOG_DISARMED 1\nLOG_BITMASK 65535\nBRD_SAFETY_DEFLT 0\n"
                                   "SERVO3_FUNCTION 53\n";

class WheelsPower : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_wheelsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // One run with the transmitter script, the defaults and more options;
    // returns the exit status.
    int run_sim(const std::string &script, const std::string &defaults, unsigned duration_s,
                const std::string &options)
    {
        std::ofstream(dir + "/rc.txt") << "receiver sbus pin\n" << script;
        std::ofstream(dir + "/defaults.parm") << DRIVE_DEFAULTS << defaults;
        const std::string args =
            " --speedup 0 --wipe --duration " + std::to_string(duration_s) + " --state-dir '" +
            dir + "/state' --serial0 none --serial1 none --serial2 none --serial3 none" +
            " --defaults '" + dir + "/defaults.parm' --rc '" + dir + "/rc.txt' " + options;
        return host_tools::run("'" HK_SIM_BINARY "'" + args, console);
    }

    // The rows of one record type from the first log, header dropped.
    std::vector<std::vector<double>> csv(const char *type)
    {
        std::vector<std::vector<double>> rows;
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

    std::string dir;
    std::string console;
};

const char *const STICKS = "at 0 ch 1500 1500 1500 1500 1100 1100 1900 1165\n";

TEST_F(WheelsPower, bat_records_follow_the_pack_through_load_steps_and_an_offset)
{
    // Throttle steps forward and back: each start draws the motor's stall
    // current, then its running current; the board draws 0.4 A. From 30 s
    // the rover stands; from 32 s to 36 s the pack reads 1 V low.
    const std::string script = std::string(STICKS) +
                               "at 5 ch3 1600\nat 8 ch3 1900\nat 12 ch3 1700\nat 16 ch3 1100\n"
                               "at 20 ch3 1800\nat 26 ch3 1300\nat 30 ch3 1500\n";
    ASSERT_EQ(run_sim(script,
                      "BATT_MONITOR 4\nBATT_VOLT_MULT 10.1\nBATT_AMP_PERVLT 17.0\n"
                      "BATT_CAPACITY 5000\n",
                      40, "--fault battery:offset=-1@32+4"),
              0)
        << console;
    double pack_v = 0, pack_a = 0, pack_mah = 0, pack_wh = 0, pack_ocv = 0;
    const size_t at = console.find("battery pack: ");
    ASSERT_NE(at, std::string::npos) << console;
    ASSERT_EQ(sscanf(console.c_str() + at,
                     "battery pack: %lf V, %lf A, %lf mAh, %lf Wh used, OCV %lf", &pack_v, &pack_a,
                     &pack_mah, &pack_wh, &pack_ocv),
              5)
        << console;
    const auto bat = csv("BAT");
    if (bat.empty()) {
        GTEST_SKIP() << "mtools not installed or no log";
    }
    // TimeUS, Inst, Volt, VoltR, Curr, CurrTot, EnrgTot, Temp, Res, RemPct, H, SH
    double volt_before = 0, volt_during = 0, peak_a = 0;
    size_t rows = 0;
    for (const auto &r : bat) {
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(r[1], 0);
        EXPECT_EQ(r[10], 1) << "healthy at " << r[0];
        peak_a = std::max(peak_a, r[4]);
        volt_before = r[0] > 31e6 && r[0] < 32e6 ? r[2] : volt_before;
        volt_during = r[0] > 33e6 && r[0] < 36e6 ? r[2] : volt_during;
        rows++;
    }
    // 10 Hz from the log's opening, a few seconds after boot.
    EXPECT_GT(rows, 300u);
    EXPECT_GT(peak_a, 2.0) << "a start draws the stall current";
    EXPECT_NEAR(volt_before - volt_during, 1.0, 0.05);
    // The last record against the pack at the end: standing, steady.
    const auto &last = bat.back();
    EXPECT_GT(last[0], 39.5e6);
    EXPECT_NEAR(last[2], pack_v, 0.05);
    EXPECT_NEAR(last[4], pack_a, 0.1);
    // The monitor integrates from its first reading, a few seconds after
    // the pack started at 0.4 A: within 1 mAh (and that at the pack's
    // voltage) on top of the 1 %.
    EXPECT_NEAR(last[5], pack_mah, 0.01 * pack_mah + 1.0);
    EXPECT_NEAR(last[6], pack_wh, 0.01 * pack_wh + 0.001 * 16.8);
    EXPECT_NEAR(last[3], pack_ocv, 0.2) << "resting voltage";
    // RemPct from BATT_CAPACITY: (5000 - used) * 100 / 5000, whole percent.
    EXPECT_EQ(last[9], std::floor((5000.0 - last[5]) * 100.0 / 5000.0));
}

TEST_F(WheelsPower, bat_integrals_hold_over_ten_minutes_of_load_steps)
{
    // Twenty 30 s rounds of a quarter throttle, full throttle, full
    // throttle against an obstacle (the stalled motor draws about 21 A),
    // half reverse and a stop: the pack's current steps between 0.4 A and
    // 21 A for ten minutes, long enough for a rate or rounding fault in the
    // integration to pass the 1 % bound.
    std::string script = STICKS;
    std::string faults;
    for (int round = 0; round < 20; round++) {
        const int t = 5 + 30 * round;
        script += "at " + std::to_string(t) + " ch3 1600\nat " + std::to_string(t + 6) +
                  " ch3 1900\nat " + std::to_string(t + 20) + " ch3 1300\nat " +
                  std::to_string(t + 26) + " ch3 1500\n";
        faults += " --fault world:collision@" + std::to_string(t + 12) + "+6";
    }
    ASSERT_EQ(run_sim(script,
                      "BATT_MONITOR 4\nBATT_VOLT_MULT 10.1\nBATT_AMP_PERVLT 17.0\n"
                      "BATT_CAPACITY 5000\n",
                      610, faults),
              0)
        << console;
    double pack_v = 0, pack_a = 0, pack_mah = 0, pack_wh = 0, pack_ocv = 0;
    const size_t at = console.find("battery pack: ");
    ASSERT_NE(at, std::string::npos) << console;
    ASSERT_EQ(sscanf(console.c_str() + at,
                     "battery pack: %lf V, %lf A, %lf mAh, %lf Wh used, OCV %lf", &pack_v, &pack_a,
                     &pack_mah, &pack_wh, &pack_ocv),
              5)
        << console;
    const auto bat = csv("BAT");
    if (bat.empty()) {
        GTEST_SKIP() << "mtools not installed or no log";
    }
    double peak_a = 0, low_a = 1e9;
    for (const auto &r : bat) {
        ASSERT_EQ(r.size(), 12u);
        EXPECT_EQ(r[10], 1) << "healthy at " << r[0];
        peak_a = std::max(peak_a, r[4]);
        low_a = std::min(low_a, r[4]);
    }
    // 10 Hz over the run, from the log's opening a few seconds after boot.
    EXPECT_NEAR(double(bat.size()), 6000.0, 100.0);
    EXPECT_GT(peak_a, 18.0) << "the stalled motor's current";
    EXPECT_LT(low_a, 1.0) << "standing: the board's 0.4 A";
    const auto &last = bat.back();
    EXPECT_NEAR(last[2], pack_v, 0.05);
    EXPECT_NEAR(last[4], pack_a, 0.1);
    EXPECT_NEAR(last[5], pack_mah, 0.01 * pack_mah + 1.0) << "pack " << pack_mah << " mAh";
    EXPECT_NEAR(last[6], pack_wh, 0.01 * pack_wh) << "pack " << pack_wh << " Wh";
    EXPECT_NEAR(last[3], pack_ocv, 0.2) << "resting voltage";
    EXPECT_EQ(last[9], std::floor((5000.0 - last[5]) * 100.0 / 5000.0));
}

TEST_F(WheelsPower, rpm_records_measure_the_pulses_and_their_faults)
{
    // RPM1 on GPIO 54 (servo output 5 set to GPIO). 100 Hz is 6000 rpm; a
    // pulse a left-wheel revolution at 1.25 m/s on a 0.05 m wheel is
    // 60 * 1.25 / (2 pi 0.05) = 238.73 rpm.
    struct Case {
        const char *options;
        double rpm;
        double tolerance;
        bool stops; // a dropout from 7.5 s
    };
    const Case cases[] = {
        {"--rpm-pin 54:100", 6000.0, 1.0, false},
        {"--rpm-pin 54:100 --fault rpm:bounce", 6000.0, 1.0, false},
        {"--rpm-pin 54:100 --fault rpm:dropout@7.5", 6000.0, 1.0, true},
        {"--rpm-pin 54", 60.0 * 1.25 / (2.0 * M_PI * 0.05), 0.01 * 238.73, false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run_sim(std::string(STICKS) + "at 3 ch3 1600\n",
                          "SERVO5_FUNCTION -1\nRPM1_TYPE 1\nRPM1_PIN 54\n", 10, c.options),
                  0)
            << console;
        const auto rpm = csv("RPM");
        if (rpm.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        size_t measured = 0, stopped = 0;
        for (const auto &r : rpm) {
            ASSERT_EQ(r.size(), 3u); // TimeUS, rpm1, rpm2
            EXPECT_EQ(r[2], -1) << "no second sensor";
            // The wheel's 4 Hz needs a few readings to agree; 100 Hz less.
            if (r[0] > 6e6 && r[0] < 7.4e6) {
                EXPECT_NEAR(r[1], c.rpm, c.tolerance) << c.options << " at " << r[0];
                measured++;
            }
            if (c.stops && r[0] > 8.6e6) {
                EXPECT_EQ(r[1], -1) << "a second without pulses at " << r[0];
                stopped++;
            }
        }
        EXPECT_GT(measured, 10u) << c.options;
        EXPECT_EQ(stopped > 0, c.stops) << c.options;
    }
}

TEST_F(WheelsPower, wenc_records_follow_the_wheels_and_show_the_encoder_faults)
{
    // Both encoders (3200 counts a turn, 0.05 m): forward at 1.25 m/s
    // from 5 s, backward from 8 s. Each missed pulse of line A loses its
    // 4 counts without an error (4 * 2 pi / 3200 * 0.05 m); each skipped
    // phase is an error that lowers the quality (here while the rover
    // turns from forward to back, between the two measured stretches).
    const double metres_a_count = 2.0 * M_PI / 3200.0 * 0.05;
    struct Case {
        const char *fault;
        double lead_m; // Dist1 - Dist0 at the end
        bool qual1_drops;
    };
    const Case cases[] = {
        {"--fault wheelenc:miss=100@6", 100 * 4 * metres_a_count, false},
        {"--fault wheelenc2:skip=500@8.1", 0.0, true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run_sim(std::string(STICKS) + "at 5 ch3 1600\nat 8 ch3 1400\n",
                          "SERVO5_FUNCTION -1\nSERVO6_FUNCTION -1\nSERVO7_FUNCTION -1\n"
                          "SERVO8_FUNCTION -1\nWENC_TYPE 1\nWENC_PINA 54\nWENC_PINB 55\n"
                          "WENC2_TYPE 1\nWENC2_PINA 56\nWENC2_PINB 57\n",
                          11, std::string("--wheel-encoders 54:55,56:57 ") + c.fault),
                  0)
            << console;
        const auto wenc = csv("WENC");
        if (wenc.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        // TimeUS, Dist0, Qual0, Dist1, Qual1
        std::vector<std::vector<double>> fwd, back;
        for (const auto &r : wenc) {
            ASSERT_EQ(r.size(), 5u);
            if (r[0] > 5.5e6) {
                EXPECT_EQ(r[2], 100) << "wheel 0 has no error at " << r[0];
            }
            if (r[0] > 6.5e6 && r[0] < 7.9e6) {
                fwd.push_back(r);
            }
            if (r[0] > 9.0e6) {
                back.push_back(r);
            }
        }
        ASSERT_GT(fwd.size(), 5u);
        ASSERT_GT(back.size(), 5u);
        for (int w : {1, 3}) {
            const double v_fwd =
                (fwd.back()[w] - fwd.front()[w]) / ((fwd.back()[0] - fwd.front()[0]) * 1e-6);
            const double v_back =
                (back.back()[w] - back.front()[w]) / ((back.back()[0] - back.front()[0]) * 1e-6);
            EXPECT_NEAR(v_fwd, 1.25, 0.0125) << c.fault << " wheel " << w / 2;
            EXPECT_NEAR(v_back, -1.25, 0.0125) << c.fault << " wheel " << w / 2;
        }
        const auto &last = wenc.back();
        if (c.qual1_drops) {
            EXPECT_LT(last[4], 100) << c.fault;
        } else {
            EXPECT_EQ(last[4], 100) << c.fault;
            EXPECT_NEAR(last[3] - last[1], c.lead_m, metres_a_count) << c.fault;
        }
    }
}

TEST_F(WheelsPower, bad_signal_options_exit_with_status_2)
{
    const char *const bad[] = {
        "--rpm-pin 49",
        "--rpm-pin 58",
        "--rpm-pin 54:0",
        "--rpm-pin x",
        "--wheel-encoders 54",
        "--wheel-encoders 54:54",
        "--wheel-encoders 50:51,51:52",
        "--wheel-encoders 54:55 --rpm-pin 55",
        "--fault wheelenc:skip=1.5",
        "--fault battery:soc=2",
        "--fault rpm:bounce=1",
    };
    for (const char *options : bad) {
        EXPECT_EQ(run_sim(STICKS, "", 1, options), 2) << options << "\n" << console;
    }
}

} // namespace

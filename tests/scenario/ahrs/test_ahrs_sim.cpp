// halvark-sim with the AHRS: the DCM's attitude and position against the
// simulator's truth over the standard drive (standard_drive.txt), the
// announcement at the default estimator type, the replay records, and the
// watchdog restore of attitude and home.
//
// The simulated GPS receiver is on serial port 3 (its default endpoint).

#include "tests/scenario/SimLogFixture.hpp"
#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::parse_csv;
using sim_log::Row;

unsigned count_of(const std::string &text, const std::string &what)
{
    unsigned n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// Wrapped difference of two angles in degrees, -180..180.
double angle_diff_deg(double a, double b)
{
    double d = std::fmod(a - b + 540.0, 360.0) - 180.0;
    return d;
}

class AhrsSim : public sim_log::SimLogFixture {
protected:
    // One run from a wiped state, logging while disarmed; defaults holds
    // more parameter lines, extra more options, env an environment prefix.
    void run_sim(unsigned duration_s, const std::string &defaults, const std::string &extra,
                 const std::string &env = "")
    {
        const std::string path = dir + "/defaults.parm";
        std::ofstream(path) << "LOG_DISARMED 1\n" << defaults;
        const std::string cmd = env + " timeout 900 '" + HK_SIM_BINARY + "' --speedup 0 --wipe" +
                                " --duration " + std::to_string(duration_s) + " --state-dir '" +
                                dir +
                                "/state' --serial0 none --serial1 none --serial2 none"
                                " --defaults '" +
                                path + "' " + extra;
        ASSERT_EQ(host_tools::run(cmd, console), 0) << console;
        ASSERT_NE(console.find("halvark-sim: stopped"), std::string::npos) << console;
        copy_log();
    }
    std::vector<Row> truth()
    {
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        return parse_csv(ss.str());
    }
    std::string script() const
    {
        return std::string(HK_SOURCE_DIR) + "/tests/scenario/ahrs/standard_drive.txt";
    }
};

TEST_F(AhrsSim, DcmAloneFollowsTheTruthOverTheStandardDrive)
{
    run_sim(340, "AHRS_EKF_TYPE 0\n",
            "--script '" + script() + "' --truth '" + dir + "/truth.csv'");
    EXPECT_EQ(count_of(console, "AHRS: "), 0U) << console;
    const std::vector<Row> att = records("ATT");
    ASSERT_GT(att.size(), 10000U);
    for (const Row &r : att) {
        ASSERT_EQ(num(r, "AEKF"), 0.0);
    }
    const std::vector<Row> pos = records("POS");
    ASSERT_GT(pos.size(), 10000U);

    // Every 10 Hz truth sample after the first 20 s against the ATT and
    // POS records nearest in boot time.
    std::vector<double> att_t, pos_t;
    for (const Row &r : att) {
        att_t.push_back(num(r, "TimeUS"));
    }
    for (const Row &r : pos) {
        pos_t.push_back(num(r, "TimeUS"));
    }
    const std::vector<Row> t_rows = truth();
    ASSERT_GT(t_rows.size(), 3000U);
    unsigned compared = 0;
    for (const Row &t : t_rows) {
        const double boot_us = num(t, "boot_us");
        if (boot_us < 20e6) {
            continue;
        }
        const auto a = std::lower_bound(att_t.begin(), att_t.end(), boot_us);
        if (a == att_t.end() || *a - boot_us > 30000.0) {
            continue;
        }
        const Row &ar = att[size_t(a - att_t.begin())];
        EXPECT_LE(std::fabs(num(ar, "Roll") - num(t, "roll_deg")), 2.0) << boot_us;
        EXPECT_LE(std::fabs(num(ar, "Pitch") - num(t, "pitch_deg")), 2.0) << boot_us;
        EXPECT_LE(std::fabs(angle_diff_deg(num(ar, "Yaw"), num(t, "yaw_deg"))), 5.0) << boot_us;
        const auto p = std::lower_bound(pos_t.begin(), pos_t.end(), boot_us);
        if (p != pos_t.end() && *p - boot_us <= 30000.0) {
            const Row &pr = pos[size_t(p - pos_t.begin())];
            const double north_m = (num(pr, "Lat") - num(t, "lat_deg")) * 111319.5;
            const double east_m = (num(pr, "Lng") - num(t, "lon_deg")) * 111319.5 *
                                  std::cos(num(t, "lat_deg") * M_PI / 180.0);
            EXPECT_LE(std::hypot(north_m, east_m), 5.0) << boot_us;
        }
        compared++;
    }
    EXPECT_GT(compared, 3000U);

    // Home: set once by the disarmed home update (no text), event 25
    // once, ORGN type 1 at the start point.
    unsigned home_events = 0;
    for (const Row &r : records("EV")) {
        home_events += num(r, "Id") == 25.0 ? 1 : 0;
    }
    EXPECT_EQ(home_events, 1U);
    EXPECT_EQ(count_of(console, "Set HOME to"), 0U) << console;
    // The first home (later ones follow the disarmed vehicle at the end).
    const std::vector<Row> origins = records("ORGN");
    const auto home = std::find_if(origins.begin(), origins.end(),
                                   [](const Row &r) { return num(r, "Type") == 1.0; });
    ASSERT_NE(home, origins.end());
    const double north_m = (num(*home, "Lat") - num(t_rows.front(), "lat_deg")) * 111319.5;
    const double east_m = (num(*home, "Lng") - num(t_rows.front(), "lon_deg")) * 111319.5 *
                          std::cos(num(t_rows.front(), "lat_deg") * M_PI / 180.0);
    EXPECT_LE(std::hypot(north_m, east_m), 5.0);
}

TEST_F(AhrsSim, WithoutTheCompassYawFollowsTheGpsCourse)
{
    run_sim(200, "AHRS_EKF_TYPE 0\nCOMPASS_USE 0\n",
            "--script '" + script() + "' --truth '" + dir + "/truth.csv'");
    // The end of every straight leg: just before each turn of the script
    // once the rover has been under way.
    std::vector<double> leg_ends_s;
    std::ifstream lines(script());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        double t = 0.0;
        std::string cmd;
        int pin = 0, pwm = 0;
        if ((words >> t >> cmd >> pin >> pwm) && cmd == "servo" && pin == 1 && pwm != 1500 &&
            t > 40.0 && t < 195.0) {
            leg_ends_s.push_back(t - 0.2);
        }
    }
    ASSERT_GE(leg_ends_s.size(), 5U);
    const std::vector<Row> att = records("ATT");
    std::vector<double> att_t;
    for (const Row &r : att) {
        att_t.push_back(num(r, "TimeUS"));
    }
    const std::vector<Row> t_rows = truth();
    unsigned checked = 0;
    for (const double end_s : leg_ends_s) {
        const auto t = std::find_if(t_rows.begin(), t_rows.end(),
                                    [&](const Row &r) { return num(r, "boot_us") >= end_s * 1e6; });
        ASSERT_NE(t, t_rows.end());
        ASSERT_GT(std::hypot(num(*t, "vn_m_s"), num(*t, "ve_m_s")), 3.0) << end_s;
        const auto a = std::lower_bound(att_t.begin(), att_t.end(), num(*t, "boot_us"));
        ASSERT_NE(a, att_t.end());
        const Row &ar = att[size_t(a - att_t.begin())];
        EXPECT_LE(std::fabs(angle_diff_deg(num(ar, "Yaw"), num(*t, "yaw_deg"))), 5.0) << end_s;
        checked++;
    }
    EXPECT_EQ(checked, leg_ends_s.size());
}

TEST_F(AhrsSim, TheSameScriptAndSeedGiveTheSameRun)
{
    std::string truth_text[2];
    for (std::string &text : truth_text) {
        run_sim(45, "", "--seed 7 --script '" + script() + "' --truth '" + dir + "/truth.csv'");
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    ASSERT_GT(truth_text[0].size(), 100000U);
    EXPECT_TRUE(truth_text[0] == truth_text[1]);
    // And the script drove the rover: moving after 31 s.
    const std::vector<Row> rows = truth();
    ASSERT_FALSE(rows.empty());
    EXPECT_GT(std::hypot(num(rows.back(), "vn_m_s"), num(rows.back(), "ve_m_s")), 2.5);
}

TEST_F(AhrsSim, DefaultTypeAnnouncesTheDcmOnceAndKeepsAttitude)
{
    run_sim(30, "", "");
    EXPECT_EQ(count_of(console, "AHRS: DCM active"), 1U) << console;
    EXPECT_EQ(count_of(console, "AHRS: "), 1U) << console;
    const std::vector<Row> att = records("ATT");
    ASSERT_FALSE(att.empty());
    // At rest and level: the DCM's attitude, within the chips' own tilt.
    const Row &last = att.back();
    EXPECT_LE(std::fabs(num(last, "Roll")), 2.0);
    EXPECT_LE(std::fabs(num(last, "Pitch")), 2.0);
    EXPECT_EQ(num(last, "AEKF"), 0.0);
    // Replay records stay out of the log with LOG_REPLAY 0.
    for (const char *type :
         {"RFRH", "RFRF", "RFRN", "RISH", "RISI", "RBRH", "RGPH", "RGPI", "RGPJ", "RMGH"}) {
        EXPECT_TRUE(records(type).empty()) << type;
    }
}

TEST_F(AhrsSim, ReplayRecordsHoldTheFiltersInputs)
{
    run_sim(30, "LOG_REPLAY 1\n", "");
    std::string out;
    EXPECT_EQ(host_tools::run(std::string("python3 '") + HK_SOURCE_DIR +
                                  "/tools/hk_logreader.py' --check '" + dir + "/log.bin'",
                              out),
              0)
        << out;
    const std::vector<Row> rfrh = records("RFRH");
    const std::vector<Row> rfrf = records("RFRF");
    ASSERT_GT(rfrh.size(), 100U);
    // One header per frame; every frame but the open last one has ended.
    EXPECT_GE(rfrf.size() + 1, rfrh.size());
    EXPECT_LE(rfrf.size(), rfrh.size());
    for (const char *type : {"RFRN", "RISH", "RBRH", "RBRI", "RGPH", "RMGH", "RMGI"}) {
        EXPECT_FALSE(records(type).empty()) << type;
    }
    for (const char *type : {"RRNH", "RASH", "RVOH"}) {
        EXPECT_TRUE(records(type).empty()) << type;
    }
    unsigned risi[2] = {0, 0};
    for (const Row &r : records("RISI")) {
        const int i = int(num(r, "I"));
        ASSERT_TRUE(i == 0 || i == 1);
        risi[i]++;
    }
    EXPECT_GT(risi[0], 0U);
    EXPECT_GT(risi[1], 0U);
    // No second or blended receiver: their records never change.
    for (const char *type : {"RGPI", "RGPJ"}) {
        unsigned per[3] = {0, 0, 0};
        for (const Row &r : records(type)) {
            const int i = int(num(r, "I"));
            ASSERT_TRUE(i >= 0 && i <= 2);
            per[i]++;
        }
        EXPECT_GE(per[0], 1U) << type;
        EXPECT_EQ(per[1], 1U) << type;
        EXPECT_EQ(per[2], 1U) << type;
    }
}

TEST_F(AhrsSim, AWatchdogResetRestoresTheAttitude)
{
    // The loop stalls after 25 s; the board comes back as after a
    // watchdog reset and runs 15 s more.
    run_sim(40, "", "", "HALVARK_SIM_STALL_S=25");
    const size_t reset_at = console.find("halvark-sim: watchdog reset, restarting");
    ASSERT_NE(reset_at, std::string::npos) << console;
    const std::string after = console.substr(reset_at);
    EXPECT_EQ(count_of(after, "Restored watchdog attitude"), 1U) << console;
    // The restored angles are the last ones logged before the reset (the
    // restart opens a new log; the first is the run before the stall).
    const std::vector<Row> att = records("ATT");
    ASSERT_FALSE(att.empty());
    const size_t text_at = after.find("Restored watchdog attitude ");
    ASSERT_NE(text_at, std::string::npos);
    std::istringstream angles(after.substr(text_at + strlen("Restored watchdog attitude ")));
    double roll = 0.0, pitch = 0.0, yaw = 0.0;
    angles >> roll >> pitch >> yaw;
    const Row &last = att.back();
    EXPECT_LE(std::fabs(roll - num(last, "Roll")), 1.0) << console;
    EXPECT_LE(std::fabs(pitch - num(last, "Pitch")), 1.0) << console;
    EXPECT_LE(std::fabs(angle_diff_deg(yaw, num(last, "Yaw"))), 1.0) << console;
    EXPECT_EQ(count_of(after, "Restored watchdog home"), 1U) << console;
    // The second boot's log starts with the restored home: the first
    // boot's last one.
    std::string out;
    ASSERT_EQ(host_tools::run(mcopy + " -o -n -i '" + dir +
                                  "/state/sdcard.img' ::/HKV/LOGS/00000002.BIN '" + dir +
                                  "/log2.bin'",
                              out),
              0)
        << out;
    const auto last_home = [](const std::vector<Row> &origins, bool first) {
        Row found;
        for (const Row &r : origins) {
            if (num(r, "Type") == 1.0) {
                found = r;
                if (first) {
                    break;
                }
            }
        }
        return found;
    };
    const Row before_home = last_home(records("ORGN"), false);
    const Row restored_home = last_home(records("ORGN", "log2.bin"), true);
    ASSERT_FALSE(before_home.empty());
    ASSERT_FALSE(restored_home.empty());
    EXPECT_EQ(restored_home.at("Lat"), before_home.at("Lat"));
    EXPECT_EQ(restored_home.at("Lng"), before_home.at("Lng"));
    EXPECT_EQ(restored_home.at("Alt"), before_home.at("Alt"));
}

} // namespace

// The navigating modes closed around the simulated rover: RTL by the mode
// switch after a 50 m drive in Manual (the position controller, the
// S-curve navigator and the stop at home), then Loiter entered at 2 m/s
// from Acro, all judged against the truth.
#include "tests/scenario/control/ControlSim.hpp"

#include <algorithm>

namespace {

using control_sim::Truth;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// Switch positions: 1165 Manual, 1295 Acro, 1555 RTL, 1685 Loiter.
constexpr const char *MODES = "MODE2 1\nMODE4 11\nMODE5 5\nATC_STR_RAT_FF 0.6\n";
// Manual at 1715 µs from 33 s to 53 s (about 2.5 m/s, 50 m), RTL from
// 55 s; Acro at 2 m/s from 100 s, Loiter from 112 s with the stick
// centred a second later.
constexpr const char *DRIVE = "at 33 ch3 1715\nat 53 ch3 1500\nat 55 ch8 1555\n"
                              "at 100 ch8 1295\nat 101 ch3 1715\nat 112 ch8 1685\n"
                              "at 113 ch3 1500\n";

class NavigationSim : public control_sim::ControlSim {};

TEST_F(NavigationSim, RoverReturnsHomeThenLoitersWhereItStops)
{
    run_frame("rover", 180, std::string(ARM) + DRIVE, MODES);
    ASSERT_FALSE(rows.empty());
    const Truth &home = rows.front();
    const auto from_home = [&home](const Truth &t) {
        return std::hypot(t.pn_m - home.pn_m, t.pe_m - home.pe_m);
    };
    const double out_m = from_home(*at(55.0));
    EXPECT_GT(out_m, 45.0) << "the Manual drive went " << out_m << " m";

    EXPECT_EQ(count_of(console, "GCS text (severity 6): Reached destination"), 1U) << console;
    const double rest_m = from_home(*at(99.0));
    EXPECT_LT(rest_m, 3.0) << "RTL came to rest " << rest_m << " m from home";
    const double rest_speed = at(99.0)->speed();
    EXPECT_LT(rest_speed, 0.1) << "still moving at " << rest_speed << " m/s";

    // The S-curve leg home, from where RTL began: cross-track from the
    // straight line beyond the first 15 m (the turn around) and short of
    // the last 5 m, and the speed on its middle third (WP_SPEED 2 m/s).
    const Truth &start = *at(55.0);
    const double leg_n = home.pn_m - start.pn_m;
    const double leg_e = home.pe_m - start.pe_m;
    const double leg = std::hypot(leg_n, leg_e);
    double xt_max = 0.0, xt_sq = 0.0, v_lo = 1e9, v_hi = 0.0;
    unsigned xt_n = 0;
    for (const Truth &t : rows) {
        if (t.t_s < 55.0 || t.t_s > 99.0) {
            continue;
        }
        const double dn = t.pn_m - start.pn_m;
        const double de = t.pe_m - start.pe_m;
        const double along = (dn * leg_n + de * leg_e) / leg;
        const double cross = (dn * leg_e - de * leg_n) / leg;
        if (along > 15.0 && along < leg - 5.0) {
            xt_max = std::max(xt_max, std::fabs(cross));
            xt_sq += cross * cross;
            xt_n++;
        }
        if (along > leg / 3.0 && along < 2.0 * leg / 3.0) {
            v_lo = std::min(v_lo, t.speed());
            v_hi = std::max(v_hi, t.speed());
        }
    }
    ASSERT_GT(xt_n, 0u);
    const double xt_rms = std::sqrt(xt_sq / xt_n);
    EXPECT_LE(xt_max, 1.0) << "cross-track up to " << xt_max << " m (RMS " << xt_rms << ")";
    EXPECT_LE(xt_rms, 0.5) << "cross-track RMS " << xt_rms << " m";
    EXPECT_GE(v_lo, 1.8) << "middle-third speed " << v_lo << ".." << v_hi << " m/s";
    EXPECT_LE(v_hi, 2.2) << "middle-third speed " << v_lo << ".." << v_hi << " m/s";

    // Loiter entered at 2 m/s: the point is where it can stop (1 m/s²
    // deceleration: about 2 m on), and it stays within LOIT_RADIUS (2 m)
    // + 1 m of where it came to rest for 60 s.
    const double entry_speed = at(112.0)->speed();
    EXPECT_NEAR(entry_speed, 2.0, 0.3) << "entered Loiter at " << entry_speed << " m/s";
    const Truth rest = *at(118.0);
    const double drift = max_of(118.0, 178.0, [&rest](const Truth &t) {
        return std::hypot(t.pn_m - rest.pn_m, t.pe_m - rest.pe_m);
    });
    EXPECT_LT(drift, 3.0) << "Loiter wandered " << drift << " m";
    const Truth &entry = *at(112.0);
    const double overrun = std::hypot(rest.pn_m - entry.pn_m, rest.pe_m - entry.pe_m);
    EXPECT_LT(overrun, 2.0 + 2.0 + 1.0) << "stopped " << overrun << " m past the entry";
}

TEST_F(NavigationSim, SkidPivotsTowardHomeThenWaitsAndDrives)
{
    // Driven away from home in Manual, then RTL at speed: home lies
    // behind, beyond WP_PIVOT_ANGLE (60°). Gentle rate gains keep the
    // turn's rate from overshooting.
    run_frame("skid", 90, std::string(ARM) + "at 33 ch3 1715\nat 53 ch3 1500\nat 53 ch8 1555\n",
              "MODE4 11\nWP_PIVOT_DELAY 2\nATC_STR_RAT_FF 0.055\nATC_STR_RAT_P 0.02\n"
              "ATC_STR_RAT_I 0.02\n");
    const auto rate_deg = [](const Truth &t) { return std::fabs(t.yaw_rate_rad_s) * 57.29578; };
    // The turn: from the first sample turning faster than 5 deg/s after
    // RTL to the last one of that run.
    double turn_start = -1.0, turn_end = -1.0;
    for (const Truth &t : rows) {
        if (t.t_s < 53.0) {
            continue;
        }
        if (rate_deg(t) > 5.0) {
            turn_start = turn_start < 0.0 ? t.t_s : turn_start;
            turn_end = t.t_s;
        } else if (turn_start > 0.0 && t.t_s > turn_end + 0.5) {
            break;
        }
    }
    ASSERT_GT(turn_start, 0.0) << "no pivot";
    const double speed_in_turn =
        max_of(turn_start + 0.2, turn_end, [](const Truth &t) { return t.speed(); });
    EXPECT_LT(speed_in_turn, 0.15) << "moved at " << speed_in_turn << " m/s while pivoting";
    const double peak = max_of(turn_start, turn_end, rate_deg);
    EXPECT_LE(peak, 60.0 * 1.1) << "pivoted at up to " << peak << " deg/s";
    const double at_start = at(turn_start)->speed();
    EXPECT_LT(at_start, 0.1) << "started turning at " << at_start << " m/s";
    // WP_PIVOT_DELAY 2: it waits 2 s after the turn before driving on.
    double drive_s = -1.0;
    for (const Truth &t : rows) {
        if (t.t_s > turn_end && t.speed() > 0.1) {
            drive_s = t.t_s;
            break;
        }
    }
    ASSERT_GT(drive_s, 0.0) << "never drove on";
    EXPECT_GE(drive_s - turn_end, 1.5) << "drove " << drive_s - turn_end << " s after the turn";
    EXPECT_NE(console.find("Reached destination"), std::string::npos) << console;
}

TEST_F(NavigationSim, BoatLoitersAgainstACurrent)
{
    // Loiter from 34 s at rest; a 0.3 m/s current northward from 40 s
    // pushes the boat out of LOIT_RADIUS (2 m) and it drives back.
    ControlSim::run_frame_with("boat", 140, std::string(ARM) + "at 34 ch8 1295\n", "MODE2 5\n",
                               "--fault world:current=0.3@40");
    const Truth point = *at(36.0);
    const auto away = [&point](const Truth &t) {
        return std::hypot(t.pn_m - point.pn_m, t.pe_m - point.pe_m);
    };
    const double worst = max_of(36.0, 140.0, away);
    EXPECT_LE(worst, 2.0 + 2.0) << "the current carried the boat " << worst << " m off";
    const double drifted = max_of(40.0, 70.0, away);
    EXPECT_GT(drifted, 1.0) << "the current moved it only " << drifted << " m";
    const double late = mean(120.0, 140.0, away);
    EXPECT_LT(late, 2.0 + 1.0) << "held " << late << " m off at the end";
}

TEST_F(NavigationSim, LostGpsInLoiterTriggersTheEkfFailsafe)
{
    // Loiter from 34 s; the GPS stops at 50 s: the DCM's position goes,
    // and the EKF failsafe's Hold follows (reason 6).
    std::ofstream(dir + "/script.txt") << "50 sensor_failed gps 1\n";
    ControlSim::run_frame_with("rover", 60, std::string(ARM) + "at 34 ch8 1295\n",
                               "MODE2 5\nATC_STR_RAT_FF 0.6\n",
                               "--script '" + dir + "/script.txt'");
    EXPECT_NE(console.find("GCS text (severity 2): EKF failsafe"), std::string::npos) << console;
    bool hold_for_ekf = false;
    for (const sim_log::Row &r : records("MODE")) {
        hold_for_ekf |= sim_log::num(r, "ModeNum") == 4.0 && sim_log::num(r, "Rsn") == 6.0;
    }
    EXPECT_TRUE(hold_for_ekf) << "no MODE Hold with reason 6";
}

TEST_F(NavigationSim, LostGpsInManualWarnsOnceAndClearsWhenItReturns)
{
    // Driving in Manual from 33 s, the GPS stops at 45 s for 20 s: the
    // variances pass FS_EKF_THRESH, "EKF variance" once (the warning
    // repeats at most every 30 s), ERR 16/2 and 17/1; Manual needs no
    // position, so the mode stays. With the GPS back the check counts
    // down and clears: ERR 16/0, 17/0 and "EKF failsafe cleared".
    std::ofstream(dir + "/script.txt") << "45 sensor_failed gps 1\n65 sensor_failed gps 0\n";
    ControlSim::run_frame_with("rover", 100, std::string(ARM) + "at 33 ch3 1650\n",
                               "FS_EKF_THRESH 0.4\n", "--script '" + dir + "/script.txt'");
    EXPECT_EQ(count_of(console, "GCS text (severity 2): EKF variance"), 1u) << console;
    EXPECT_NE(console.find("GCS text (severity 2): EKF failsafe cleared"), std::string::npos)
        << console;
    EXPECT_EQ(console.find("GCS text (severity 2): EKF failsafe\n"), std::string::npos)
        << "no failsafe action in Manual";
    std::vector<std::pair<double, double>> errs; // (subsystem, code) in order
    for (const sim_log::Row &r : records("ERR")) {
        errs.push_back({sim_log::num(r, "Subsys"), sim_log::num(r, "ECode")});
    }
    const std::vector<std::pair<double, double>> ekf_errs = [&errs] {
        std::vector<std::pair<double, double>> out;
        for (const auto &e : errs) {
            if (e.first == 16.0 || e.first == 17.0) {
                out.push_back(e);
            }
        }
        return out;
    }();
    const std::vector<std::pair<double, double>> expected = {{16, 2}, {17, 1}, {16, 0}, {17, 0}};
    EXPECT_EQ(ekf_errs, expected);
    for (const sim_log::Row &r : records("MODE")) {
        EXPECT_EQ(sim_log::num(r, "ModeNum"), 0.0) << "the mode changed";
    }
}

} // namespace

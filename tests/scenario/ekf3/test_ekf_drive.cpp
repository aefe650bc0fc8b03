// The filter in halvark-sim over a scripted drive (accuracy_drive.txt: 60 s
// still, then armed for ten minutes at about 3 m/s with turns, straight legs
// and stops) against the simulator's truth file: its accuracy beside the
// GPS receiver's own, and what it does when the GPS jumps, when the GPS is
// lost and when it navigates without a compass.
//
// The GPS receiver is on serial port 3 (its default endpoint); the board's
// safety switch starts released so that the script's arming arms the
// outputs as a pilot's would.
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace sim_log;

constexpr double DEG = M_PI / 180.0;
// Metres per degree of latitude on the sphere the tests compare on; the
// few-metre differences compared here make the ellipsoid's flattening
// irrelevant.
constexpr double M_PER_DEG = 111319.5;
// Seconds from the GPS epoch to the simulated board's start (the GPS
// model's 2026-06-01 00:00:00 UTC, 18 leap seconds), to turn a GPS
// record's week and time of week back into simulated time.
constexpr double GPS_START_S = 1780272000.0 - 315964800.0 + 18.0;

constexpr unsigned bit(unsigned n)
{
    return 1u << n;
}
constexpr unsigned STATUS_CONST_POS = bit(7);
constexpr unsigned STATUS_USING_GPS = bit(13);
constexpr unsigned STATUS_GPS_GLITCHING = bit(14);
constexpr unsigned TIMEOUT_POS = bit(0);
constexpr unsigned TIMEOUT_VEL = bit(1);

double wrap_deg(double d)
{
    return std::fmod(d + 540.0, 360.0) - 180.0;
}

double rms(const std::vector<double> &squares)
{
    double s = 0.0;
    for (double v : squares) {
        s += v;
    }
    return squares.empty() ? 0.0 : std::sqrt(s / double(squares.size()));
}

class EkfDrive : public SimLogFixture {
protected:
    // A run of duration_s on the accuracy drive, cut before cut_s (then
    // stopped and disarmed) with more script lines events, and parameter
    // defaults.
    void drive(unsigned duration_s, double cut_s, const std::string &events,
               const std::string &defaults = "", const std::string &extra = "")
    {
        const std::string script_path = dir + "/script.txt";
        {
            std::ifstream in(std::string(HK_SOURCE_DIR) +
                             "/tests/scenario/ekf3/accuracy_drive.txt");
            std::ofstream out(script_path);
            for (std::string line; std::getline(in, line);) {
                double t = 0.0;
                if (line.empty() || line[0] == '#' ||
                    (std::istringstream(line) >> t && t < cut_s)) {
                    out << line << "\n";
                }
            }
            if (cut_s < duration_s) {
                out << cut_s << " servo 1 1500\n"
                    << cut_s << " servo 3 1500\n"
                    << cut_s + 5.0 << " disarm\n";
            }
            out << events;
        }
        run_for(duration_s,
                "--script '" + script_path + "' --truth '" + dir + "/truth.csv' " + extra,
                "BRD_SAFETY_DEFLT 0\n" + defaults, "--serial0 none --serial1 none --serial2 none");
        msg = records("MSG");
    }
    std::vector<Row> truth()
    {
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        return parse_csv(ss.str());
    }
    // Boot time (s) of the first text at or after from_s; -1 when none.
    double text_at(const std::string &text, double from_s = 0.0) const
    {
        for (const Row &r : msg) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t >= from_s && r.at("Message") == text) {
                return t;
            }
        }
        return -1.0;
    }
    // Core 0's XKF4 records.
    std::vector<Row> xkf4()
    {
        std::vector<Row> out;
        for (const Row &r : records("XKF4")) {
            if (num(r, "C") == 0.0) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Boot time (s) of core 0's first XKF4 at or after from_s whose field
    // masked by mask is (set) or is not (!set) all set; -1 when none.
    static double first(const std::vector<Row> &x4, const char *field, unsigned mask, bool set,
                        double from_s)
    {
        for (const Row &r : x4) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t >= from_s && ((unsigned(num(r, field)) & mask) == mask) == set) {
                return t;
            }
        }
        return -1.0;
    }

    std::vector<Row> msg;
};

// Nearest record in time (sorted times) within 30 ms; nullptr when none.
const Row *nearest(const std::vector<Row> &rows, const std::vector<double> &times_us, double t_us)
{
    const auto it = std::lower_bound(times_us.begin(), times_us.end(), t_us);
    if (it == times_us.end() || *it - t_us > 30000.0) {
        return nullptr;
    }
    return &rows[size_t(it - times_us.begin())];
}

std::vector<double> times_of(const std::vector<Row> &rows)
{
    std::vector<double> t;
    for (const Row &r : rows) {
        t.push_back(num(r, "TimeUS"));
    }
    return t;
}

TEST_F(EkfDrive, AccuracyOverTheDriveAgainstTheTruthAndTheGps)
{
    drive(670, 1000.0, "");
    const double gps_s = text_at("EKF3 IMU0 is using GPS");
    ASSERT_GT(gps_s, 0.0);
    const double from_us = (gps_s + 10.0) * 1e6;

    const std::vector<Row> pos = records("POS"), att = records("ATT");
    std::vector<Row> xkf1;
    for (const Row &r : records("XKF1")) {
        if (num(r, "C") == 0.0) {
            xkf1.push_back(r);
        }
    }
    const std::vector<double> pos_t = times_of(pos), att_t = times_of(att), x1_t = times_of(xkf1);
    const std::vector<Row> t_rows = truth();
    ASSERT_GT(t_rows.size(), 60000U);
    const double cos_lat = std::cos(num(t_rows.front(), "lat_deg") * DEG);

    // The filter at 10 Hz from 10 s after it took up GPS.
    std::vector<double> pos_sq, vel_sq, yaw_sq, tilt_sq;
    double yaw_worst = 0.0;
    double last_us = -1e18;
    for (const Row &t : t_rows) {
        const double b = num(t, "boot_us");
        if (b < from_us || b - last_us < 99000.0) {
            continue;
        }
        const Row *p = nearest(pos, pos_t, b), *a = nearest(att, att_t, b),
                  *x = nearest(xkf1, x1_t, b);
        if (p == nullptr || a == nullptr || x == nullptr) {
            continue;
        }
        last_us = b;
        const double dn = (num(*p, "Lat") - num(t, "lat_deg")) * M_PER_DEG;
        const double de = (num(*p, "Lng") - num(t, "lon_deg")) * M_PER_DEG * cos_lat;
        pos_sq.push_back(dn * dn + de * de);
        const double dvn = num(*x, "VN") - num(t, "vn_m_s"), dve = num(*x, "VE") - num(t, "ve_m_s");
        vel_sq.push_back(dvn * dvn + dve * dve);
        if (std::hypot(num(t, "vn_m_s"), num(t, "ve_m_s")) > 1.0) {
            const double e = wrap_deg(num(*a, "Yaw") - num(t, "yaw_deg"));
            yaw_sq.push_back(e * e);
            yaw_worst = std::max(yaw_worst, std::fabs(e));
        }
        const double er = num(*a, "Roll") - num(t, "roll_deg");
        const double ep = num(*a, "Pitch") - num(t, "pitch_deg");
        tilt_sq.push_back(er * er);
        tilt_sq.push_back(ep * ep);
    }
    // Ten minutes at 10 Hz, less the first ones.
    ASSERT_GT(pos_sq.size(), 5000U);
    ASSERT_GT(yaw_sq.size(), 3000U);

    // The receiver's own errors: every GPS record's fix against the truth
    // at its measurement epoch (from its week and time of week).
    std::vector<double> t_sim;
    for (const Row &t : t_rows) {
        t_sim.push_back(num(t, "time_s"));
    }
    std::vector<double> gps_pos_sq, gps_vel_sq;
    for (const Row &g : records("GPS")) {
        if (num(g, "TimeUS") < from_us || num(g, "Status") < 3.0) {
            continue;
        }
        const double epoch_s = (num(g, "GWk") * 604800000.0 + num(g, "GMS")) * 1e-3 - GPS_START_S;
        const auto it = std::lower_bound(t_sim.begin(), t_sim.end(), epoch_s - 0.0005);
        if (it == t_sim.end() || *it - epoch_s > 0.006) {
            continue;
        }
        const Row &t = t_rows[size_t(it - t_sim.begin())];
        const double dn = (num(g, "Lat") - num(t, "lat_deg")) * M_PER_DEG;
        const double de = (num(g, "Lng") - num(t, "lon_deg")) * M_PER_DEG * cos_lat;
        gps_pos_sq.push_back(dn * dn + de * de);
        const double crs = num(g, "GCrs") * DEG, spd = num(g, "Spd");
        const double dvn = spd * std::cos(crs) - num(t, "vn_m_s");
        const double dve = spd * std::sin(crs) - num(t, "ve_m_s");
        gps_vel_sq.push_back(dvn * dvn + dve * dve);
    }
    ASSERT_GT(gps_pos_sq.size(), 2000U);

    const double pos_rms = rms(pos_sq), vel_rms = rms(vel_sq), yaw_rms = rms(yaw_sq);
    const double tilt_rms = rms(tilt_sq);
    const double gps_pos_rms = rms(gps_pos_sq), gps_vel_rms = rms(gps_vel_sq);
    const double pos_bound = std::min(1.1 * gps_pos_rms + 0.2, 2.0);
    const double vel_bound = std::min(1.1 * gps_vel_rms + 0.05, 0.3);

    // The table beside the image's size table.
    char table[1024];
    snprintf(table, sizeof(table),
             "EKF3 accuracy over the standard drive (halvark-sim, against the truth)\n"
             "  %-36s %10s %10s %10s\n"
             "  %-36s %10.3f %10.3f %10.3f\n"
             "  %-36s %10.3f %10.3f %10.3f\n"
             "  %-36s %10.2f %10s %10.2f\n"
             "  %-36s %10.2f %10s %10.2f\n"
             "  %-36s %10.2f %10s %10.2f\n",
             "metric", "EKF3", "raw GPS", "bound", "horizontal position RMS (m)", pos_rms,
             gps_pos_rms, pos_bound, "velocity RMS (m/s)", vel_rms, gps_vel_rms, vel_bound,
             "yaw RMS above 1 m/s (deg)", yaw_rms, "-", 3.0, "yaw worst above 1 m/s (deg)",
             yaw_worst, "-", 8.0, "roll and pitch RMS (deg)", tilt_rms, "-", 1.0);
    printf("%s", table);
    const std::string sim = HK_SIM_BINARY;
    std::ofstream(sim.substr(0, sim.rfind('/')) + "/../ekf3_accuracy.txt") << table;

    EXPECT_LE(pos_rms, pos_bound);
    EXPECT_LE(vel_rms, vel_bound);
    EXPECT_LE(yaw_rms, 3.0);
    EXPECT_LE(yaw_worst, 8.0);
    EXPECT_LE(tilt_rms, 1.0);
}

TEST_F(EkfDrive, GpsJumpIsRejectedThenTakenAfterThePositionTimeout)
{
    // 50 m north from 150 s for 60 s, while driving.
    drive(300, 290.0, "150 gps_jump 50 0 0\n210 gps_jump 0 0 0\n");
    const std::vector<Row> x4 = xkf4();
    std::vector<Row> xkf1;
    for (const Row &r : records("XKF1")) {
        if (num(r, "C") == 0.0) {
            xkf1.push_back(r);
        }
    }
    const std::vector<double> x1_t = times_of(xkf1);
    const std::vector<Row> t_rows = truth();

    for (const double jump_s : {150.0, 210.0}) {
        SCOPED_TRACE(jump_s);
        // the innovations fail from the first sample after the jump
        const double glitch_s = first(x4, "SS", STATUS_GPS_GLITCHING, true, jump_s);
        ASSERT_GT(glitch_s, jump_s);
        EXPECT_LT(glitch_s, jump_s + 2.0);
        // no position fusion: using-GPS drops about 4 s later, and the
        // AHRS falls back to the DCM then
        const double not_using_s = first(x4, "SS", STATUS_USING_GPS, false, jump_s);
        EXPECT_NEAR(not_using_s, jump_s + 4.0, 1.0);
        const double dcm_s = text_at("AHRS: DCM active", jump_s);
        EXPECT_NEAR(dcm_s, not_using_s, 0.1);
        // the position timeout about 10 s after the last fused sample,
        // with velocity fusion going on; the reset clears it at once
        const double timeout_s = first(x4, "TS", TIMEOUT_POS, true, jump_s);
        EXPECT_NEAR(timeout_s, jump_s + 10.0, 1.5);
        const double cleared_s = first(x4, "TS", TIMEOUT_POS, false, timeout_s);
        EXPECT_GT(cleared_s, timeout_s);
        EXPECT_LT(cleared_s, timeout_s + 1.0);
        const double ekf_s = text_at("AHRS: EKF3 active", jump_s);
        EXPECT_GE(ekf_s, cleared_s - 0.05);
        EXPECT_LT(ekf_s, cleared_s + 1.0);

        // Before the reset the filter keeps to where it was, on the truth
        // (after the first reset: 50 m north of it, where the GPS put it),
        // and the test ratio shows the rejection; the reset steps north by
        // the jump.
        const double held_n = jump_s == 150.0 ? 0.0 : 50.0;
        double worst_m = 0.0;
        for (const Row &t : t_rows) {
            const double b = num(t, "boot_us");
            if (b < (jump_s + 1.0) * 1e6 || b > (timeout_s - 0.1) * 1e6) {
                continue;
            }
            const Row *x = nearest(xkf1, x1_t, b);
            if (x != nullptr) {
                worst_m = std::max(worst_m, std::hypot(num(*x, "PN") - num(t, "pn_m") - held_n,
                                                       num(*x, "PE") - num(t, "pe_m")));
            }
        }
        EXPECT_LE(worst_m, 3.0);
        for (const Row &r : x4) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t > glitch_s && t < timeout_s - 0.1) {
                ASSERT_GT(num(r, "SP"), 1.0) << t;
            }
        }
        const auto before = std::lower_bound(x1_t.begin(), x1_t.end(), (cleared_s - 0.2) * 1e6);
        const auto after = std::lower_bound(x1_t.begin(), x1_t.end(), (cleared_s + 0.1) * 1e6);
        ASSERT_NE(after, x1_t.end());
        const double step_n = num(xkf1[size_t(after - x1_t.begin())], "PN") -
                              num(xkf1[size_t(before - x1_t.begin())], "PN");
        EXPECT_NEAR(step_n, jump_s == 150.0 ? 50.0 : -50.0, 3.0);
    }
}

TEST_F(EkfDrive, GpsLossStopsAidingAndTheRestoreResumesIt)
{
    drive(260, 250.0, "150 sensor_failed gps 1\n180 sensor_failed gps 0\n");
    const std::vector<Row> x4 = xkf4();
    // Position and velocity time out about 7 s after the last sample; the
    // AHRS is on the DCM by then.
    const double timeouts_s = first(x4, "TS", TIMEOUT_POS | TIMEOUT_VEL, true, 150.0);
    EXPECT_NEAR(timeouts_s, 157.0, 1.0);
    const double dcm_s = text_at("AHRS: DCM active", 150.0);
    ASSERT_GT(dcm_s, 0.0);
    EXPECT_LE(dcm_s, timeouts_s + 0.05);
    // No aiding for 15 s: constant position mode, no longer using GPS.
    const double stopped_s = text_at("EKF3 IMU0 stopped aiding", 150.0);
    EXPECT_NEAR(stopped_s, 165.0, 1.0);
    const double const_pos_s = first(x4, "SS", STATUS_CONST_POS, true, 150.0);
    EXPECT_NEAR(const_pos_s, stopped_s, 0.1);
    for (const Row &r : x4) {
        const double t = num(r, "TimeUS") * 1e-6;
        if (t > const_pos_s && t < 180.0) {
            EXPECT_EQ(unsigned(num(r, "SS")) & STATUS_USING_GPS, 0u) << t;
        }
    }
    // The receiver back: GPS aiding again, and the AHRS on the filter.
    const double using_s = text_at("EKF3 IMU0 is using GPS", 180.0);
    ASSERT_GT(using_s, 180.0);
    EXPECT_LT(using_s, 195.0);
    const double ekf_s = text_at("AHRS: EKF3 active", 180.0);
    EXPECT_GE(ekf_s, using_s);
    EXPECT_LT(ekf_s, using_s + 2.0);
}

TEST_F(EkfDrive, GyroFaultOnTheFirstImuSwitchesToTheSecondLane)
{
    // A 5 deg/s step on the first IMU's (the BMI270's) z gyro from 150 s.
    drive(250, 240.0, "", "", "--fault bmi270:gyro=z:5@150");
    const double switch_s = text_at("EKF3 lane switch 1", 150.0);
    ASSERT_GT(switch_s, 150.0);
    EXPECT_EQ(text_at("EKF3 lane switch 1"), switch_s) << "switched before the fault";

    // The primary in XKF4: 0 before the switch, 1 from it while armed.
    for (const Row &r : xkf4()) {
        const double t = num(r, "TimeUS") * 1e-6;
        if (t > 62.0 && t < 244.0) {
            ASSERT_EQ(num(r, "PI"), t < switch_s - 0.001 ? 0.0 : 1.0) << t;
        }
    }

    // The AHRS position steps at the switch by the lanes' north/east
    // difference (what the north/east reset reports), besides the motion
    // of one record interval.
    const std::vector<Row> pos = records("POS");
    const std::vector<double> pos_t = times_of(pos);
    std::vector<Row> lane[2];
    for (const Row &r : records("XKF1")) {
        const int c = int(num(r, "C"));
        ASSERT_TRUE(c == 0 || c == 1);
        lane[c].push_back(r);
    }
    const std::vector<double> l0_t = times_of(lane[0]), l1_t = times_of(lane[1]);
    const auto after = std::lower_bound(pos_t.begin(), pos_t.end(), switch_s * 1e6 - 1000.0);
    ASSERT_NE(after, pos_t.end());
    ASSERT_NE(after, pos_t.begin());
    const Row &p1 = pos[size_t(after - pos_t.begin())],
              &p0 = pos[size_t(after - pos_t.begin()) - 1];
    const double dt_s = (num(p1, "TimeUS") - num(p0, "TimeUS")) * 1e-6;
    const double cos_lat = std::cos(num(p0, "Lat") * DEG);
    const Row *old_lane = nearest(lane[0], l0_t, num(p0, "TimeUS") - 1000.0);
    const Row *new_lane = nearest(lane[1], l1_t, num(p0, "TimeUS") - 1000.0);
    ASSERT_NE(old_lane, nullptr);
    ASSERT_NE(new_lane, nullptr);
    const double step_n =
        (num(p1, "Lat") - num(p0, "Lat")) * M_PER_DEG - num(*new_lane, "VN") * dt_s;
    const double step_e =
        (num(p1, "Lng") - num(p0, "Lng")) * M_PER_DEG * cos_lat - num(*new_lane, "VE") * dt_s;
    EXPECT_NEAR(step_n, num(*new_lane, "PN") - num(*old_lane, "PN"), 0.05);
    EXPECT_NEAR(step_e, num(*new_lane, "PE") - num(*old_lane, "PE"), 0.05);

    // On the second lane the position keeps to the truth.
    const std::vector<Row> t_rows = truth();
    double worst_m = 0.0;
    unsigned compared = 0;
    for (const Row &t : t_rows) {
        const double b = num(t, "boot_us");
        if (b < (switch_s + 0.5) * 1e6 || b > 240e6) {
            continue;
        }
        const Row *p = nearest(pos, pos_t, b);
        if (p != nullptr) {
            const double dn = (num(*p, "Lat") - num(t, "lat_deg")) * M_PER_DEG;
            const double de = (num(*p, "Lng") - num(t, "lon_deg")) * M_PER_DEG * cos_lat;
            worst_m = std::max(worst_m, std::hypot(dn, de));
            compared++;
        }
    }
    EXPECT_GT(compared, 100u);
    EXPECT_LE(worst_m, 2.0);
}

TEST_F(EkfDrive, TurnedCompassIsOverruledByTheYawEstimatorOnRequest)
{
    // Both compasses declared external and turned 90 deg (yaw) while they
    // sit straight: every reading comes out turned. The yaw-reset switch
    // (RC9, function 104) goes high at 120, 160 and 200 s.
    const std::string rc = dir + "/rc.txt";
    std::ofstream(rc) << "receiver sbus pin\n"
                         "at 0 ch 1500 1500 1500 1500 1500 1500 1500 1165 1100\n"
                         "at 120 ch9 1900\nat 121 ch9 1100\n"
                         "at 160 ch9 1900\nat 161 ch9 1100\n"
                         "at 200 ch9 1900\nat 201 ch9 1100\n";
    drive(250, 240.0, "",
          "COMPASS_EXTERNAL 1\nCOMPASS_ORIENT 2\nCOMPASS_ORIENT2 2\nRC9_OPTION 104\n",
          "--rc '" + rc + "'");
    const std::vector<Row> att = records("ATT");
    const std::vector<double> att_t = times_of(att);
    const std::vector<Row> t_rows = truth();
    // The yaw error at boot time t_s (deg).
    auto yaw_error = [&](double t_s) {
        const auto t = std::find_if(t_rows.begin(), t_rows.end(),
                                    [&](const Row &r) { return num(r, "boot_us") >= t_s * 1e6; });
        EXPECT_NE(t, t_rows.end());
        const Row *a = t == t_rows.end() ? nullptr : nearest(att, att_t, num(*t, "boot_us"));
        EXPECT_NE(a, nullptr) << t_s;
        return a == nullptr ? 1e9 : std::fabs(wrap_deg(num(*a, "Yaw") - num(*t, "yaw_deg")));
    };
    // The turned compass holds the yaw well off before the first request.
    double worst = 0.0;
    for (double t = 100.0; t < 119.0; t += 1.0) {
        worst = std::max(worst, yaw_error(t));
    }
    EXPECT_GT(worst, 20.0);

    // First request: the yaw estimator's yaw, within 10 deg 10 s later.
    const double reset_s = text_at("EKF3 IMU0 emergency yaw reset", 119.0);
    ASSERT_GT(reset_s, 120.0);
    EXPECT_LT(reset_s, 125.0);
    EXPECT_LE(yaw_error(reset_s + 10.0), 10.0);
    // Second: the compasses now count as failed, the yaw comes from the GPS.
    const double gps_yaw_s = text_at("EKF3 IMU0 yaw aligned using GPS", 159.0);
    ASSERT_GT(gps_yaw_s, 160.0);
    EXPECT_LT(gps_yaw_s, 165.0);
    EXPECT_EQ(text_at("EKF3 IMU0 emergency yaw reset", reset_s + 0.5), -1.0);
    // Third: nothing (two resets a run).
    for (const Row &r : msg) {
        const double t = num(r, "TimeUS") * 1e-6;
        if (t > 199.0) {
            EXPECT_EQ(r.at("Message").find("yaw"), std::string::npos) << r.at("Message");
        }
    }
}

TEST_F(EkfDrive, WithoutACompassTheYawEstimatorAlignsTheYaw)
{
    drive(300, 290.0, "0 sensor_failed compass 1\n", "EK3_SRC1_YAW 8\n");
    EXPECT_EQ(text_at("EKF3 IMU0 MAG0 initial yaw alignment complete"), -1.0);
    const double aligned_s = text_at("EKF3 IMU0 yaw aligned using GPS");
    ASSERT_GT(aligned_s, 61.0) << "aligned before the drive";
    EXPECT_LT(aligned_s, 120.0);
    EXPECT_GT(text_at("EKF3 IMU0 is using GPS", aligned_s), 0.0);

    // The yaw estimator's own confidence at the alignment: under 15 deg.
    double ycs = -1.0;
    for (const Row &r : records("XKY0")) {
        if (num(r, "C") == 0.0 && num(r, "TimeUS") <= aligned_s * 1e6) {
            ycs = num(r, "YCS");
        }
    }
    EXPECT_GE(ycs, 0.0);
    EXPECT_LT(ycs, 15.0);

    // Afterwards the yaw follows the truth while moving.
    const std::vector<Row> att = records("ATT");
    const std::vector<double> att_t = times_of(att);
    std::vector<double> yaw_sq;
    for (const Row &t : truth()) {
        const double b = num(t, "boot_us");
        if (b < (aligned_s + 1.0) * 1e6 || std::fmod(b, 100000.0) > 10000.0 ||
            std::hypot(num(t, "vn_m_s"), num(t, "ve_m_s")) <= 1.0) {
            continue;
        }
        const Row *a = nearest(att, att_t, b);
        if (a != nullptr) {
            const double e = wrap_deg(num(*a, "Yaw") - num(t, "yaw_deg"));
            yaw_sq.push_back(e * e);
        }
    }
    ASSERT_GT(yaw_sq.size(), 500U);
    EXPECT_LE(rms(yaw_sq), 5.0);
}

TEST_F(EkfDrive, WheelOdometryAloneCarriesVelocityAndPosition)
{
    // No GPS from boot: no origin and so no declination from the field
    // table; the operator sets it (the simulated field's, 12.43 deg east).
    // Both wheels' encoders on the servo pads 5-8, at the body origin (the
    // simulated wheels turn at the drive speed, left and right alike).
    drive(250, 240.0, "0 sensor_failed gps 1\n",
          "COMPASS_AUTODEC 0\nCOMPASS_DEC 0.217\nEK3_SRC1_POSXY 0\nEK3_SRC1_VELXY 7\n"
          "EK3_SRC1_VELZ 0\nSERVO5_FUNCTION -1\nSERVO6_FUNCTION -1\nSERVO7_FUNCTION -1\n"
          "SERVO8_FUNCTION -1\nWENC_TYPE 1\nWENC_PINA 54\nWENC_PINB 55\nWENC2_TYPE 1\n"
          "WENC2_PINA 56\nWENC2_PINB 57\n",
          "--wheel-encoders 54:55,56:57");
    const double relative_s = text_at("EKF3 IMU0 started relative aiding");
    ASSERT_GT(relative_s, 0.0);
    const double fusing_s = text_at("EKF3 IMU0 fusing odometry");
    EXPECT_GE(fusing_s, relative_s);
    EXPECT_LT(fusing_s, 60.0);
    EXPECT_EQ(text_at("EKF3 IMU0 is using GPS"), -1.0);

    // Horizontal velocity and relative position, no absolute position.
    const std::vector<Row> x4 = xkf4();
    unsigned checked = 0;
    for (const Row &r : x4) {
        if (num(r, "TimeUS") > 62e6) {
            const unsigned ss = unsigned(num(r, "SS"));
            ASSERT_EQ(ss & (bit(1) | bit(3) | bit(4)), bit(1) | bit(3)) << num(r, "TimeUS");
            checked++;
        }
    }
    EXPECT_GT(checked, 1000u);

    // Over the three minutes of driving: velocity against the truth, and
    // the position's drift from where it stood at the start of the drive.
    std::vector<Row> xkf1;
    for (const Row &r : records("XKF1")) {
        if (num(r, "C") == 0.0) {
            xkf1.push_back(r);
        }
    }
    const std::vector<double> x1_t = times_of(xkf1);
    std::vector<double> vel_sq;
    double distance_m = 0.0, last_us = -1.0, drift_m = 0.0;
    double offset_n = 0.0, offset_e = 0.0;
    for (const Row &t : truth()) {
        const double b = num(t, "boot_us");
        if (b < 60e6 || b > 240e6) {
            continue;
        }
        const Row *x = nearest(xkf1, x1_t, b);
        if (x == nullptr) {
            continue;
        }
        const double en = num(*x, "PN") - num(t, "pn_m"), ee = num(*x, "PE") - num(t, "pe_m");
        if (last_us < 0.0) {
            offset_n = en;
            offset_e = ee;
        } else {
            distance_m += std::hypot(num(t, "vn_m_s"), num(t, "ve_m_s")) * (b - last_us) * 1e-6;
        }
        last_us = b;
        drift_m = std::hypot(en - offset_n, ee - offset_e);
        const double dvn = num(*x, "VN") - num(t, "vn_m_s"), dve = num(*x, "VE") - num(t, "ve_m_s");
        vel_sq.push_back(dvn * dvn + dve * dve);
    }
    // about 3 m/s for three minutes, less the stop
    EXPECT_GT(distance_m, 400.0);
    EXPECT_LE(rms(vel_sq), 0.3);
    EXPECT_LE(drift_m, 0.1 * distance_m);
}

} // namespace

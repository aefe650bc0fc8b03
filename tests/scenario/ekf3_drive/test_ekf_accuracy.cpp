// The filter in halvark-sim over the accuracy drive against the truth: its
// position, velocity, yaw and tilt errors beside the GPS receiver's own
// (the table make test prints), a drive without a compass on the yaw
// estimator, and one on wheel odometry without GPS.
#include "tests/scenario/ekf3/EkfDriveFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace sim_log;
using namespace ekf_drive;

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

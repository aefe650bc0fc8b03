// The filter in halvark-sim when things go wrong on the accuracy drive: a
// GPS jump, a GPS loss, a gyro step on one IMU (the lane switch) and
// compasses mounted turned (the yaw resets on request).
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

} // namespace

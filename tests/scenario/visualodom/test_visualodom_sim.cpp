// halvark-sim with a visual-odometry companion on serial port 2 (MAVLink
// 2 at 921 600 baud) sending poses, velocities and increments from the
// truth at 30 Hz each while the rover drives: the firmware's VISP, VISV
// and VISO records carry what was sent (position and yaw in the
// companion's frame, the errors at their limits, nothing ignored), and a
// companion that stops leaves visual odometry unhealthy, so arming is
// refused with its reason; on the increments alone (no GPS, source set 1
// on external navigation) the estimator aids relative to its start and
// follows the drive.

#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

// The companion's clock runs this far ahead of the board's, us.
constexpr double COMPANION_AHEAD_US = 5e6;
// Arms at 5 s, drives at about 1 m/s from 6 s with turns both ways.
const char *const DRIVE = "0 servo 1 1500\n0 servo 3 1500\n5 arm\n6 servo 3 1590\n9 servo 1 1600\n"
                          "12 servo 1 1500\n14 servo 1 1400\n16 servo 1 1500\n18 servo 3 1500\n";
const char *const DEFAULTS =
    "BRD_SAFETY_DEFLT 0\nSERIAL2_PROTOCOL 2\nSERIAL2_BAUD 921\nVISO_TYPE 1\n";

class VisualOdomSim : public sim_log::SimLogFixture {
protected:
    std::vector<Row> t_rows;
    std::vector<double> t_us;

    void run(unsigned seconds, const std::string &options, const std::string &script,
             const std::string &defaults = "VISO_TYPE 1\n")
    {
        const std::string path = dir + "/script.txt";
        std::ofstream(path) << script;
        run_for(seconds,
                "--script '" + path + "' --truth '" + dir + "/truth.csv' --companion " + options,
                DEFAULTS + defaults,
                "--serial0 none --serial1 none --serial2 companion --serial3 none");
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        t_rows = sim_log::parse_csv(ss.str());
        t_us.clear();
        for (const Row &t : t_rows) {
            t_us.push_back(num(t, "boot_us"));
        }
    }
    // The truth row nearest the companion's stamp.
    const Row &truth_at_stamp(double stamp_us) const
    {
        const double at = stamp_us - COMPANION_AHEAD_US;
        auto it = std::lower_bound(t_us.begin(), t_us.end(), at);
        if (it == t_us.end()) {
            --it;
        } else if (it != t_us.begin() && at - *(it - 1) < *it - at) {
            --it;
        }
        return t_rows[size_t(it - t_us.begin())];
    }
    // Records between from_s and to_s of board time.
    static std::vector<Row> between(const std::vector<Row> &rows, double from_s, double to_s)
    {
        std::vector<Row> out;
        for (const Row &r : rows) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (t >= from_s && t < to_s) {
                out.push_back(r);
            }
        }
        return out;
    }
};

TEST_F(VisualOdomSim, PosesVelocitiesAndIncrementsAreLoggedAsSent)
{
    run(20, "pose,speed,delta", DRIVE);
    const std::vector<Row> visp = between(records("VISP"), 4.0, 19.0);
    const std::vector<Row> visv = between(records("VISV"), 4.0, 19.0);
    const std::vector<Row> viso = between(records("VISO"), 4.0, 19.0);
    // 30 Hz each over 15 s.
    for (const std::vector<Row> *rows : {&visp, &visv, &viso}) {
        EXPECT_GE(rows->size(), 440U);
        EXPECT_LE(rows->size(), 460U);
    }
    ASSERT_FALSE(visp.empty());
    double max_dist = 0.0;
    for (const Row &r : visp) {
        const Row &t = truth_at_stamp(num(r, "RTimeUS"));
        // The companion's origin is where the rover stood (home, at rest
        // until 6 s); its axes are north-east-down.
        const double dn = num(r, "PX") - num(t, "pn_m");
        const double de = num(r, "PY") - num(t, "pe_m");
        // White noise of 0.01 m at 5 sigma, and up to 5 ms between the
        // sample and the nearest truth row at 1.2 m/s.
        EXPECT_LE(std::hypot(dn, de), 0.06) << num(r, "TimeUS");
        double dyaw = num(r, "Y") - num(t, "yaw_deg");
        dyaw = std::remainder(dyaw, 360.0);
        EXPECT_LE(std::fabs(dyaw), 1.0) << num(r, "TimeUS");
        // Variances of 0.01 m^2 and 0.001 rad^2 give errors below the
        // VISO_POS_M_NSE and VISO_YAW_M_NSE limits of 0.2.
        EXPECT_FLOAT_EQ(float(num(r, "PErr")), 0.2f);
        EXPECT_FLOAT_EQ(float(num(r, "AErr")), 0.2f);
        EXPECT_EQ(num(r, "Ign"), 0.0);
        EXPECT_EQ(num(r, "Rst"), 0.0);
        max_dist = std::max(max_dist, std::hypot(num(t, "pn_m"), num(t, "pe_m")));
    }
    EXPECT_GT(max_dist, 5.0) << "the rover did not drive";
    EXPECT_EQ(console.find("VisOdom"), std::string::npos) << console;
    for (const Row &r : visv) {
        const Row &t = truth_at_stamp(num(r, "RTimeUS"));
        // One truth step (10 ms) of the rover's acceleration.
        EXPECT_NEAR(num(r, "VX"), num(t, "vn_m_s"), 0.05) << num(r, "TimeUS");
        EXPECT_NEAR(num(r, "VY"), num(t, "ve_m_s"), 0.05) << num(r, "TimeUS");
        EXPECT_FLOAT_EQ(float(num(r, "VErr")), 0.1f);
        EXPECT_EQ(num(r, "Ign"), 0.0);
    }
    for (const Row &r : viso) {
        // A period of 1/30 s, to the microsecond the schedule rounds.
        EXPECT_NEAR(num(r, "dt"), 1.0 / 30.0, 2e-6);
        // Forward motion: body x of at most 1.5 m/s over a period.
        EXPECT_LE(std::fabs(num(r, "PosDX")), 1.5 / 30.0 + 0.05);
        EXPECT_EQ(num(r, "conf"), 100.0);
    }
}

TEST_F(VisualOdomSim, ACompanionInItsOwnHeadingIsLoggedInItsFrame)
{
    // The companion's x axis points east: north becomes -y.
    run(16, "pose --companion-heading 90", DRIVE);
    const std::vector<Row> visp = between(records("VISP"), 4.0, 15.0);
    ASSERT_GT(visp.size(), 300U);
    for (const Row &r : visp) {
        const Row &t = truth_at_stamp(num(r, "RTimeUS"));
        EXPECT_NEAR(num(r, "PX"), num(t, "pe_m"), 0.06);
        EXPECT_NEAR(num(r, "PY"), -num(t, "pn_m"), 0.06);
        const double dyaw = std::remainder(num(r, "Y") - (num(t, "yaw_deg") - 90.0), 360.0);
        EXPECT_LE(std::fabs(dyaw), 1.0);
    }
}

TEST_F(VisualOdomSim, ATrackingCameraTurnsOntoTheEstimatorsHeading)
{
    // The rover starts facing east; the camera's frame starts as it faces,
    // so its yaw reads 0 where the estimator's reads its heading. The
    // alignment waits for the estimator to settle (20 s after its start);
    // the rover drives from 30 s.
    const std::string drive = "0 servo 1 1500\n0 servo 3 1500\n29 arm\n30 servo 3 1590\n"
                              "33 servo 1 1600\n36 servo 1 1500\n40 servo 3 1500\n";
    run(42, "pose --home -35,149,580,90", drive, "VISO_TYPE 2\n");
    const size_t at = console.find("VisOdom: yaw shifted ");
    ASSERT_NE(at, std::string::npos) << console;
    int shift = 0, heading = 0;
    ASSERT_EQ(sscanf(console.c_str() + at, "VisOdom: yaw shifted %d to %d deg", &shift, &heading),
              2);
    // From a trim of 0 and a camera yaw of 0 the two are the same.
    EXPECT_EQ(shift, heading);
    const std::vector<Row> att = records("ATT");
    std::vector<double> att_us;
    for (const Row &r : att) {
        att_us.push_back(num(r, "TimeUS"));
    }
    ASSERT_FALSE(att.empty());
    const std::vector<Row> visp = between(records("VISP"), 30.0, 41.0);
    ASSERT_GT(visp.size(), 300U);
    const Row &t0 = truth_at_stamp(num(visp.front(), "RTimeUS"));
    double moved = 0.0;
    for (const Row &r : visp) {
        // The estimator's heading at the record (ATT at 10 Hz or more):
        // VISP yaw (0..360) follows it.
        const size_t k = size_t(std::lower_bound(att_us.begin(), att_us.end(), num(r, "TimeUS")) -
                                att_us.begin());
        const Row &a = att[std::min(k, att.size() - 1)];
        const Row &t = truth_at_stamp(num(r, "RTimeUS"));
        EXPECT_LE(std::fabs(std::remainder(num(r, "Y") - num(a, "Yaw"), 360.0)), 2.0)
            << num(r, "TimeUS");
        // Its moves turn with the trim: against the truth's, the angle
        // between the estimator's and the true heading (heading - 90)
        // over at most 10 m, plus the noise.
        const double dn = num(r, "PX") - num(visp.front(), "PX");
        const double de = num(r, "PY") - num(visp.front(), "PY");
        const double tn = num(t, "pn_m") - num(t0, "pn_m");
        const double te = num(t, "pe_m") - num(t0, "pe_m");
        const double off = (heading - 90) * M_PI / 180.0;
        const double rn = std::cos(off) * tn - std::sin(off) * te;
        const double re = std::sin(off) * tn + std::cos(off) * te;
        EXPECT_LE(std::hypot(dn - rn, de - re), 0.3) << num(r, "TimeUS");
        EXPECT_EQ(num(r, "Ign"), 0.0);
        moved = std::max(moved, std::hypot(tn, te));
    }
    EXPECT_GT(moved, 3.0) << "the rover did not drive";
}

TEST_F(VisualOdomSim, AfterATrackingCameraResetItsSamplesWaitASecond)
{
    // The camera restarts at 12 s; its first pose with the new counter
    // starts a second in which poses and velocities are logged as ignored.
    run(16, "pose,speed --fault companion:reset@12", "", "VISO_TYPE 2\n");
    struct Window {
        const char *type;
        double from_s, to_s;
        double rst, ign;
    };
    const Window windows[] = {
        {"VISP", 6.0, 11.95, 0, 0},   {"VISV", 6.0, 11.95, 0, 0}, {"VISP", 12.05, 12.95, 1, 1},
        {"VISV", 12.05, 12.95, 1, 1}, {"VISP", 13.1, 15.9, 1, 0}, {"VISV", 13.1, 15.9, 1, 0},
    };
    for (const Window &w : windows) {
        const std::vector<Row> rows = between(records(w.type), w.from_s, w.to_s);
        EXPECT_GE(rows.size(), size_t((w.to_s - w.from_s) * 30.0 * 0.9)) << w.type << w.from_s;
        for (const Row &r : rows) {
            EXPECT_EQ(num(r, "Rst"), w.rst) << w.type << " " << num(r, "TimeUS");
            EXPECT_EQ(num(r, "Ign"), w.ign) << w.type << " " << num(r, "TimeUS");
        }
    }
}

TEST_F(VisualOdomSim, AVOXLResetKeepsThePositionContinuous)
{
    // The camera restarts at 12 s while the rover drives: its frame's
    // origin jumps to the rover's place (its axes stay north-east, so no
    // yaw alignment is needed), the corrected position does not.
    run(16, "pose --companion-heading 0 --fault companion:reset@12", DRIVE, "VISO_TYPE 3\n");
    size_t resets = 0;
    for (size_t at = console.find("VisOdom: reset"); at != std::string::npos;
         at = console.find("VisOdom: reset", at + 1)) {
        resets++;
    }
    EXPECT_EQ(resets, 1U);
    const std::vector<Row> visp = between(records("VISP"), 6.0, 15.9);
    ASSERT_GT(visp.size(), 250U);
    bool saw_new_counter = false;
    for (size_t i = 1; i < visp.size(); i++) {
        // At 1.2 m/s, 33 ms apart: 0.04 m, and the noise.
        const double step = std::hypot(num(visp[i], "PX") - num(visp[i - 1], "PX"),
                                       num(visp[i], "PY") - num(visp[i - 1], "PY"));
        EXPECT_LE(step, 0.1) << num(visp[i], "TimeUS");
        EXPECT_EQ(num(visp[i], "Ign"), 0.0);
        saw_new_counter = saw_new_counter || num(visp[i], "Rst") == 1.0;
    }
    EXPECT_TRUE(saw_new_counter);
    // Continuous and still where the rover is: against the truth's moves
    // from 6 s.
    const Row &t0 = truth_at_stamp(num(visp.front(), "RTimeUS"));
    const Row &t1 = truth_at_stamp(num(visp.back(), "RTimeUS"));
    EXPECT_NEAR(num(visp.back(), "PX") - num(visp.front(), "PX"), num(t1, "pn_m") - num(t0, "pn_m"),
                0.2);
    EXPECT_NEAR(num(visp.back(), "PY") - num(visp.front(), "PY"), num(t1, "pe_m") - num(t0, "pe_m"),
                0.2);
}

TEST_F(VisualOdomSim, OdometryBelowTheQualityLimitIsIgnored)
{
    run(14, "odometry --fault companion:quality=20@8+2", "", "VISO_TYPE 1\nVISO_QUAL_MIN 50\n");
    struct Window {
        double from_s, to_s;
        double q, ign;
    };
    const Window windows[] = {{5.0, 7.95, 100, 0}, {8.05, 9.95, 20, 1}, {10.05, 13.9, 100, 0}};
    for (const char *type : {"VISP", "VISV"}) {
        for (const Window &w : windows) {
            const std::vector<Row> rows = between(records(type), w.from_s, w.to_s);
            EXPECT_GE(rows.size(), size_t((w.to_s - w.from_s) * 30.0 * 0.9)) << type << w.from_s;
            for (const Row &r : rows) {
                EXPECT_EQ(num(r, "Q"), w.q) << type << " " << num(r, "TimeUS");
                EXPECT_EQ(num(r, "Ign"), w.ign) << type << " " << num(r, "TimeUS");
            }
        }
    }
}

TEST_F(VisualOdomSim, TheEstimatorNavigatesOnTheCompanionsIncrementsWithoutGps)
{
    // No GPS receiver: source set 1 takes horizontal position and velocity
    // from external navigation (6), height from the barometer, no
    // vertical velocity, the compass for yaw; without an origin the
    // declination is set by hand (the simulated field's, 12.43 deg east).
    // 40 s still (alignment, gyro bias, relative aiding), armed at 39 s,
    // a leg at about 1 m/s with turns both ways from 41 s to 66 s.
    const std::string drive = "0 servo 1 1500\n0 servo 3 1500\n39 arm\n41 servo 3 1590\n"
                              "45 servo 1 1600\n49 servo 1 1500\n53 servo 1 1400\n"
                              "57 servo 1 1500\n66 servo 3 1500\n";
    run(75, "delta", drive,
        "VISO_TYPE 1\nLOG_BITMASK 2162687\nEK3_SRC1_POSXY 6\nEK3_SRC1_VELXY 6\n"
        "EK3_SRC1_VELZ 0\nEK3_SRC1_YAW 1\nCOMPASS_AUTODEC 0\nCOMPASS_DEC 0.217\n"
        "EK3_VIS_VERR_MIN 0.3\n");
    std::vector<std::string> texts;
    for (const Row &r : records("MSG")) {
        texts.push_back(r.at("Message"));
    }
    auto index = [&](const std::string &t) {
        return std::find(texts.begin(), texts.end(), t) - texts.begin();
    };
    const long started = index("EKF3 IMU0 started relative aiding");
    const long fusing = index("EKF3 IMU0 fusing odometry");
    ASSERT_LT(started, long(texts.size())) << console;
    ASSERT_LT(fusing, long(texts.size()));
    EXPECT_GT(fusing, started);
    EXPECT_EQ(index("EKF3 IMU0 stopped aiding"), long(texts.size()));
    EXPECT_EQ(index("EKF3 IMU0 is using GPS"), long(texts.size()));

    // XKF1 of core 0 against the truth over the leg, both as displacements
    // from the leg's start (there is no absolute position)
    std::vector<double> truth_s;
    for (const Row &t : t_rows) {
        truth_s.push_back(num(t, "time_s"));
    }
    auto truth_at = [&](double at) -> const Row & {
        const size_t i =
            size_t(std::lower_bound(truth_s.begin(), truth_s.end(), at) - truth_s.begin());
        return t_rows[std::min(i, t_rows.size() - 1)];
    };
    bool have_start = false;
    double ekf0n = 0, ekf0e = 0, tr0n = 0, tr0e = 0, last_n = 0, last_e = 0;
    double worst = 0.0, distance = 0.0;
    unsigned compared = 0;
    for (const Row &r : records("XKF1")) {
        const double at = num(r, "TimeUS") * 1e-6;
        if (int(num(r, "C")) != 0 || at < 40.0 || at > 70.0) {
            continue;
        }
        const Row &t = truth_at(at);
        const double tn = num(t, "pn_m"), te = num(t, "pe_m");
        if (!have_start) {
            have_start = true;
            ekf0n = num(r, "PN");
            ekf0e = num(r, "PE");
            tr0n = last_n = tn;
            tr0e = last_e = te;
        }
        distance += std::hypot(tn - last_n, te - last_e);
        last_n = tn;
        last_e = te;
        worst = std::max(worst, std::hypot((num(r, "PN") - ekf0n) - (tn - tr0n),
                                           (num(r, "PE") - ekf0e) - (te - tr0e)));
        compared++;
    }
    ASSERT_GT(compared, 100u);
    EXPECT_GT(distance, 15.0) << "the rover did not drive";
    // The increments are the truth's with 0.01 m of noise each, 1/30 s
    // apart: 0.3 m/s of velocity noise per sample, which the filter is told
    // (EK3_VIS_VERR_MIN 0.3; at the default 0.1 it would trust them nine
    // times too much and turn its heading after them, 15 degrees off within
    // seconds). Averaged over the leg that noise is centimetres. What is
    // left is the heading: the compass yaw, with the declination set, is
    // good to a degree or two, and each degree of heading error moves the
    // end of a leg sideways by 1.7 % of its length. The bound allows 2
    // degrees (3.5 %) of the distance plus 0.3 m for the time between a
    // logged estimate and its truth row and the filter's lag.
    EXPECT_LE(worst, 0.035 * distance + 0.3) << "distance " << distance;
}

TEST_F(VisualOdomSim, ASilentCompanionRefusesArming)
{
    // Silent from 8 s: records stop and the periodic pre-arm report
    // (every 30 s) gives the front end's reason (the first test's run,
    // never silent, has none).
    run(40, "pose --fault companion:stop@8", "");
    const std::vector<Row> visp = records("VISP");
    ASSERT_FALSE(visp.empty());
    EXPECT_LT(num(visp.back(), "TimeUS"), 8.1e6);
    EXPECT_GT(between(visp, 6.0, 8.0).size(), 55U);
    EXPECT_NE(console.find("VisOdom: not healthy"), std::string::npos) << console;
}

} // namespace

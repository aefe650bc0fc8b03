// The rover without GPS on optical flow and a rangefinder in the whole
// firmware: a serial flow module and a downward rangefinder 0.5 m above
// flat ground, no GPS receiver, the source set taking horizontal velocity
// from flow (EK3_SRC1_POSXY 0, VELXY 5), height from the rangefinder
// (POSZ 2), no vertical velocity source (VELZ 0) and the compass for yaw.
// Without GPS there is no origin and so no declination from the field
// table: the operator sets it (the simulated field's, 12.43 deg east).
// The filter starts relative aiding and fuses flow; the rover drives a leg
// with turns, and the displacement the filter reports (XKF1) is judged
// against the truth file's. terrain_checks.py reads the link's
// EKF_STATUS_REPORT of a standing rover on flow with the barometer for
// height: its terrain field carries the terrain estimator's range ratio.
#include "tests/scenario/ScriptChecks.hpp"
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

constexpr unsigned RUN_S = 75;
constexpr double LEG_START_S = 40.0; // armed at 39 s, driving from 41 s
constexpr double LEG_END_S = 70.0;

// 40 s still (alignment, gyro bias, relative aiding), then about 1 m/s
// with turns both ways, stopping at 66 s.
const char *const DRIVE = "0 servo 1 1500\n0 servo 3 1500\n39 arm\n41 servo 3 1590\n"
                          "45 servo 1 1600\n49 servo 1 1500\n53 servo 1 1400\n57 servo 1 1500\n"
                          "66 servo 3 1500\n";

class EkfFlowSim : public sim_log::SimLogFixture {
protected:
    std::vector<Row> truth()
    {
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        return sim_log::parse_csv(ss.str());
    }
};

TEST_F(EkfFlowSim, TheRoverDrivesALegOnFlowAndRangefinderWithoutGps)
{
    const std::string script = dir + "/script.txt";
    std::ofstream(script) << DRIVE;
    run_for(
        RUN_S,
        "--script '" + script + "' --truth '" + dir +
            "/truth.csv' --flow-mount 0.5 --rangefinder tfmini@serial2,height=0.5",
        "BRD_SAFETY_DEFLT 0\nLOG_BITMASK 2162687\nSERIAL1_PROTOCOL 18\nSERIAL1_BAUD 19\n"
        "FLOW_TYPE 8\nFLOW_HGT_OVR 0.5\nSERIAL2_PROTOCOL 9\nSERIAL2_BAUD 115\n"
        "RNGFND1_TYPE 20\nRNGFND1_ORIENT 25\nEK3_SRC1_POSXY 0\nEK3_SRC1_VELXY 5\n"
        "EK3_SRC1_POSZ 2\nEK3_SRC1_VELZ 0\nEK3_SRC1_YAW 1\nCOMPASS_AUTODEC 0\nCOMPASS_DEC 0.217\n",
        "--serial0 none --serial1 upflow --serial2 none --serial3 none");

    // the texts, in order
    std::vector<std::string> texts;
    for (const Row &r : records("MSG")) {
        texts.push_back(r.at("Message"));
    }
    auto index = [&](const std::string &t) {
        return std::find(texts.begin(), texts.end(), t) - texts.begin();
    };
    const long started = index("EKF3 IMU0 started relative aiding");
    const long fusing = index("EKF3 IMU0 fusing optical flow");
    ASSERT_LT(started, long(texts.size())) << console;
    ASSERT_LT(fusing, long(texts.size()));
    EXPECT_EQ(index("EKF3 IMU0 stopped aiding"), long(texts.size()));

    // XKF1 of core 0 and the truth, from the start of the leg
    const std::vector<Row> xkf1 = records("XKF1");
    const std::vector<Row> t_rows = truth();
    ASSERT_FALSE(t_rows.empty());
    std::vector<double> t_s;
    for (const Row &t : t_rows) {
        t_s.push_back(num(t, "time_s"));
    }
    auto truth_at = [&](double at) -> const Row & {
        const size_t i = size_t(std::lower_bound(t_s.begin(), t_s.end(), at) - t_s.begin());
        return t_rows[std::min(i, t_rows.size() - 1)];
    };
    bool have_start = false;
    double ekf0n = 0, ekf0e = 0, tr0n = 0, tr0e = 0;
    double worst = 0.0, distance = 0.0, last_n = 0, last_e = 0;
    double pd0 = 0.0, worst_pd = 0.0;
    unsigned compared = 0;
    for (const Row &r : xkf1) {
        const double at = num(r, "TimeUS") * 1e-6;
        if (int(num(r, "C")) != 0 || at < LEG_START_S || at > LEG_END_S) {
            continue;
        }
        const Row &t = truth_at(at);
        const double tn = num(t, "pn_m"), te = num(t, "pe_m");
        if (!have_start) {
            have_start = true;
            ekf0n = num(r, "PN");
            ekf0e = num(r, "PE");
            pd0 = num(r, "PD");
            tr0n = last_n = tn;
            tr0e = last_e = te;
        }
        distance += std::hypot(tn - last_n, te - last_e);
        last_n = tn;
        last_e = te;
        const double en = (num(r, "PN") - ekf0n) - (tn - tr0n);
        const double ee = (num(r, "PE") - ekf0e) - (te - tr0e);
        worst = std::max(worst, std::hypot(en, ee));
        worst_pd = std::max(worst_pd, std::fabs(num(r, "PD") - pd0));
        compared++;
    }
    ASSERT_GT(compared, 100u);
    EXPECT_GT(distance, 15.0) << "the rover did not drive";
    // The flow noise (0.01 rad/s and the 0.005 rad/s count, per sample at
    // 20 Hz, at 0.5 m: about 6 mm/s) walks the position by about
    // 6 mm/s x sqrt(30 s x 0.05 s) = 7 mm: nothing. What is left is the
    // heading: with the declination set the compass yaw is good to a
    // degree or two, and each degree of heading error moves the end of a
    // leg sideways by 1.7 % of its length. The bound allows 2 degrees
    // (3.5 %) of the distance plus 0.3 m for the time between a logged
    // estimate and its truth row (0.1 s at 1.1 m/s, and the filter's lag).
    EXPECT_LE(worst, 0.035 * distance + 0.3) << "distance " << distance;
    // flat ground under the rangefinder: the height holds
    EXPECT_LE(worst_pd, 0.15);
}

TEST(EkfFlowLink, TheStatusReportCarriesTheTerrainRangeRatio)
{
    sim_scripts::expect_checks("tests/scenario/ekf3_flow/terrain_checks.py");
}

} // namespace

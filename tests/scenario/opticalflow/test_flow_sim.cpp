// halvark-sim with a serial optical-flow module under the rover at 0.5 m:
// the rover drives and turns, and the firmware's OF records are compared
// with the flow the truth gives at that height (w_x - v_y / h,
// w_y + v_x / h in body axes) and with the truth's body rates; a module
// that stops leaves the sensor unhealthy.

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

constexpr double HEIGHT_M = 0.5;
constexpr unsigned RUN_S = 30;
constexpr double DEG = M_PI / 180.0;

// Arms at 5 s, drives at about 1 m/s from 6 s with turns both ways, stops
// at 24 s.
const char *const DRIVE = "0 servo 1 1500\n0 servo 3 1500\n5 arm\n6 servo 3 1590\n10 servo 1 1600\n"
                          "14 servo 1 1500\n17 servo 1 1400\n21 servo 1 1500\n24 servo 3 1500\n";

class FlowSim : public sim_log::SimLogFixture {
protected:
    void drive(const std::string &module, const std::string &defaults,
               const std::string &events = "")
    {
        drive_with("--serial0 none --serial1 " + module + " --serial2 none", defaults, events);
    }
    // As drive, with the simulator's own device arguments.
    void drive_with(const std::string &devices, const std::string &defaults,
                    const std::string &events = "")
    {
        const std::string path = dir + "/script.txt";
        std::ofstream(path) << DRIVE << events;
        run_for(RUN_S, "--script '" + path + "' --truth '" + dir + "/truth.csv' --flow-mount 0.5",
                "BRD_SAFETY_DEFLT 0\nLOG_BITMASK 2162687\nSERIAL1_PROTOCOL 18\nSERIAL1_BAUD "
                "19\nFLOW_HGT_OVR 0.5\n" +
                    defaults,
                devices);
    }
    std::vector<Row> truth()
    {
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        return sim_log::parse_csv(ss.str());
    }
    // The truth's flow at height HEIGHT_M and its body rates.
    struct Truth {
        double fx, fy, gx, gy;
    };
    static Truth flow_of(const Row &t)
    {
        const double yaw = num(t, "yaw_deg") * DEG;
        const double vn = num(t, "vn_m_s");
        const double ve = num(t, "ve_m_s");
        const double vx = vn * std::cos(yaw) + ve * std::sin(yaw);
        const double vy = -vn * std::sin(yaw) + ve * std::cos(yaw);
        const double gx = num(t, "gx_rad_s");
        const double gy = num(t, "gy_rad_s");
        return {gx - vy / HEIGHT_M, gy + vx / HEIGHT_M, gx, gy};
    }
    // Each OF record from 6 s to 26 s against the truth of the instant its
    // frame was taken: somewhere in the window_us before the record (by
    // default 45 ms: the frame's transfer, up to one loop of the
    // firmware's and the 10 ms truth steps), the closest one counting; a
    // sensor that integrates over the window measures its mean, which the
    // truth takes at some instant within it. Flow within flow_tol, body
    // rates (the estimator's, averaged) within 0.02 rad/s; at least
    // min_records compared.
    void compare(double flow_tol_rad_s, double window_us = 45000.0, unsigned min_records = 900)
    {
        const std::vector<Row> of = records("OF");
        const std::vector<Row> t_rows = truth();
        std::vector<double> t_us;
        for (const Row &t : t_rows) {
            t_us.push_back(num(t, "boot_us"));
        }
        ASSERT_GT(of.size(), min_records);
        unsigned compared = 0;
        double max_flow = 0.0;
        for (const Row &r : of) {
            const double at = num(r, "TimeUS");
            if (at < 6e6 || at > 26e6) {
                continue;
            }
            auto it = std::lower_bound(t_us.begin(), t_us.end(), at - window_us);
            double ex = 1e9, ey = 1e9, bx = 1e9, by = 1e9;
            for (; it != t_us.end() && *it <= at; ++it) {
                const Truth t = flow_of(t_rows[size_t(it - t_us.begin())]);
                ex = std::min(ex, std::fabs(num(r, "flowX") - t.fx));
                ey = std::min(ey, std::fabs(num(r, "flowY") - t.fy));
                bx = std::min(bx, std::fabs(num(r, "bodyX") - t.gx));
                by = std::min(by, std::fabs(num(r, "bodyY") - t.gy));
                max_flow = std::max(max_flow, std::fabs(t.fy));
            }
            EXPECT_LE(ex, flow_tol_rad_s) << at;
            EXPECT_LE(ey, flow_tol_rad_s) << at;
            EXPECT_LE(bx, 0.02) << at;
            EXPECT_LE(by, 0.02) << at;
            compared++;
        }
        EXPECT_GT(compared, min_records);
        EXPECT_GT(max_flow, 1.5) << "the rover did not drive";
    }
};

TEST_F(FlowSim, CxofFlowFollowsTheTruth)
{
    drive("cxof", "FLOW_TYPE 4\n");
    // One count over a 20 ms frame is 0.088 rad/s; the noise (0.01 rad/s,
    // 1 sigma) at 4 sigma, as a thousand records on two axes pass 3 sigma
    // a few times by chance.
    compare(0.088 + 0.04);
    for (const Row &r : records("OF")) {
        EXPECT_EQ(num(r, "Qual"), 200.0); // raw 75: (75 - 64) x 255 / 14
    }
}

TEST_F(FlowSim, UpflowFlowFollowsTheTruth)
{
    drive("upflow", "FLOW_TYPE 8\n");
    // One count over 20 ms is 0.005 rad/s; the noise as above.
    compare(0.005 + 0.04);
}

TEST_F(FlowSim, Px4FlowFlowFollowsTheTruth)
{
    drive_with("--serial0 none --serial1 none --serial2 none --flow px4flow",
               "FLOW_TYPE 1\nBRD_ALT_CONFIG 1\n");
    EXPECT_NE(console.find("Found PX4Flow on bus 1"), std::string::npos) << console;
    // Integrals over 100 ms read every 100 ms: the window is one
    // integration, up to one 5 ms loop and a 10 ms truth step. One count
    // over 100 ms is 0.001 rad/s; 0.05 rad/s of noise an image at 200
    // images a second is 0.011 rad/s over 100 ms, taken at 4 sigma as
    // above. Ten records a second.
    compare(0.001 + 0.045, 115000.0, 150);
    for (const Row &r : records("OF")) {
        if (num(r, "TimeUS") > 6e6) {
            EXPECT_EQ(num(r, "Qual"), 200.0);
        }
    }
}

} // namespace

// A companion's OPTICAL_FLOW on the ground station's link feeding the
// MAVLink flow sensor, judged in the OF records: mav_flow_checks.py holds
// the phases.
TEST(FlowCompanion, OpticalFlowMessagesFeedTheMavlinkSensor)
{
    sim_scripts::expect_checks("tests/scenario/opticalflow/mav_flow_checks.py");
}

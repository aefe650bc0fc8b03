// halvark-sim with a DroneCAN RC receiver, a downward lidar and an optical-
// flow node on the board's CAN bus (static ids 45-47), judged from the
// card's log against the script and the world's truth: the scripted
// transmitter's channels arrive exactly in the RCIN records and its
// throttle drives the rover; the lidar's distances stay within the
// device's accuracy of the range the truth gives (0.3 m up over flat
// ground, tilted by the truth's attitude); the front end's flow follows
// the truth's (w_x - v_y / h, w_y + v_x / h at h = 0.5 m) and its body
// rates the truth's, within the node's noise.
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

constexpr double DEG = M_PI / 180.0;
constexpr unsigned RUN_S = 30;
constexpr double LIDAR_HEIGHT_M = 0.3;
constexpr double FLOW_HEIGHT_M = 0.5;

// The transmitter: sticks centred, throttle (channel 3) at 1700 µs from
// 12 s to 22 s, steering (channel 1) right from 16 s to 19 s.
const char *const TRANSMITTER = "dronecan\n"
                                "at 0 ch 1500 1500 1500 1500 1100 1100 1900 1165\n"
                                "at 12 ch3 1700\n"
                                "at 16 ch1 1650\n"
                                "at 19 ch1 1500\n"
                                "at 22 ch3 1500\n";

class DroneCANRcRangeFlowSim : public sim_log::SimLogFixture {
protected:
    void SetUp() override
    {
        SimLogFixture::SetUp();
        std::ofstream(dir + "/rc.txt") << TRANSMITTER;
        std::ofstream(dir + "/script.txt") << "5 arm\n";
        run_for(RUN_S,
                "--rc '" + dir + "/rc.txt' --script '" + dir + "/script.txt' --truth '" + dir +
                    "/truth.csv' --can rangefinder@45 --can flow@46 --can rc@47",
                "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\nRNGFND1_TYPE 24\nRNGFND1_ORIENT 25\n"
                "FLOW_TYPE 6\nLOG_BITMASK 2162687\nBRD_SAFETY_DEFLT 0\n");
        std::ifstream in(dir + "/truth.csv");
        std::stringstream ss;
        ss << in.rdbuf();
        truth = sim_log::parse_csv(ss.str());
        for (const Row &t : truth) {
            truth_us.push_back(num(t, "boot_us"));
        }
    }

    // The truth rows of the window_us before at_us (the sample a record
    // holds was taken in it: its transfer, a loop of the firmware's and
    // the 10 ms truth steps).
    std::vector<const Row *> before(double at_us, double window_us)
    {
        std::vector<const Row *> out;
        auto it = std::lower_bound(truth_us.begin(), truth_us.end(), at_us - window_us);
        for (; it != truth_us.end() && *it <= at_us; ++it) {
            out.push_back(&truth[size_t(it - truth_us.begin())]);
        }
        return out;
    }

    std::vector<Row> truth;
    std::vector<double> truth_us;
};

TEST_F(DroneCANRcRangeFlowSim, TransmitterChannelsArriveExactlyAndDriveTheRover)
{
    EXPECT_NE(console.find("RCInput: decoding DroneCAN"), std::string::npos) << console;
    // Each RCIN record holds the channels the script set 0.1 s or more
    // before it (the 12-bit µs values go through unchanged).
    const std::vector<Row> rcin = records("RCIN");
    ASSERT_GT(rcin.size(), 100u);
    unsigned driving = 0;
    for (const Row &r : rcin) {
        const double t_s = num(r, "TimeUS") * 1e-6;
        const bool throttle = t_s >= 12.1 && t_s < 22.0;
        const bool steer = t_s >= 16.1 && t_s < 19.0;
        if ((t_s > 11.9 && t_s < 12.1) || (t_s > 15.9 && t_s < 16.1) ||
            (t_s > 18.9 && t_s < 19.1) || (t_s > 21.9 && t_s < 22.1)) {
            continue; // a change in flight
        }
        SCOPED_TRACE(r.at("TimeUS"));
        const double want[8] = {steer ? 1650.0 : 1500.0,
                                1500,
                                throttle ? 1700.0 : 1500.0,
                                1500,
                                1100,
                                1100,
                                1900,
                                1165};
        for (int ch = 0; ch < 8; ch++) {
            EXPECT_EQ(num(r, ("C" + std::to_string(ch + 1)).c_str()), want[ch]) << ch + 1;
        }
        driving += throttle ? 1u : 0u;
    }
    EXPECT_GT(driving, 50u);

    // Armed from 5 s: with throttle the rover moves off (over 0.5 m/s by
    // 15 s), turns right while steered (yaw rate about +z), and was still
    // before.
    double top_speed = 0.0, still_speed = 0.0, turn_rate = 0.0;
    for (const Row &t : truth) {
        const double t_s = num(t, "boot_us") * 1e-6;
        const double speed = std::hypot(num(t, "vn_m_s"), num(t, "ve_m_s"));
        if (t_s < 12.0) {
            still_speed = std::max(still_speed, speed);
        } else if (t_s > 15.0 && t_s < 22.0) {
            top_speed = std::max(top_speed, speed);
        }
        if (t_s > 17.0 && t_s < 19.0) {
            turn_rate = std::max(turn_rate, num(t, "gz_rad_s"));
        }
    }
    EXPECT_LT(still_speed, 0.05);
    EXPECT_GT(top_speed, 0.5);
    EXPECT_GT(turn_rate, 0.1);
}

TEST_F(DroneCANRcRangeFlowSim, LidarDistanceIsTheTruthsRangeWithinItsAccuracy)
{
    EXPECT_NE(console.find("RangeFinder[0]: added DroneCAN node 45 addr 0"), std::string::npos)
        << console;
    // The true range down from 0.3 m over flat ground: the height over
    // the cosine of the tilt. The node's 2 cm noise at 4 sigma, its 1 cm
    // steps, the float16 range (under 0.3 mm here) and the whole cm of the
    // front end; the closest truth sample of the 60 ms before counting.
    const std::vector<Row> rfnd = records("RFND");
    ASSERT_GT(rfnd.size(), 300u);
    double sum_error = 0.0;
    unsigned n = 0;
    for (const Row &r : rfnd) {
        SCOPED_TRACE(r.at("TimeUS"));
        EXPECT_EQ(num(r, "Stat"), 4.0); // good
        EXPECT_EQ(num(r, "Orient"), 25.0);
        double best = 1e9, signed_best = 0.0;
        for (const Row *t : before(num(r, "TimeUS"), 60000.0)) {
            const double range =
                (LIDAR_HEIGHT_M - num(*t, "pd_m")) /
                (std::cos(num(*t, "roll_deg") * DEG) * std::cos(num(*t, "pitch_deg") * DEG));
            const double e = num(r, "Dist") - range;
            if (std::fabs(e) < best) {
                best = std::fabs(e);
                signed_best = e;
            }
        }
        EXPECT_LE(best, 0.08 + 0.005 + 0.0003 + 0.01);
        sum_error += signed_best;
        n++;
    }
    // No bias: the mean error within 6 mm (the noise averages out; the
    // front end's whole cm take off at most 1 cm, half of it on average).
    EXPECT_LT(std::fabs(sum_error / n), 0.006);
}

TEST_F(DroneCANRcRangeFlowSim, FlowFollowsTheTruth)
{
    const std::vector<Row> of = records("OF");
    ASSERT_GT(of.size(), 900u);
    unsigned compared = 0;
    double max_flow = 0.0;
    for (const Row &r : of) {
        const double at = num(r, "TimeUS");
        if (at < 10e6) {
            continue;
        }
        EXPECT_EQ(num(r, "Qual"), 200.0);
        // The flow and body rates of the truth at that height, each the
        // node's own (its integrals over its interval) with its 0.01 rad/s
        // noise at 4 sigma.
        double ex = 1e9, ey = 1e9, bx = 1e9, by = 1e9;
        for (const Row *t : before(at, 45000.0)) {
            const double yaw = num(*t, "yaw_deg") * DEG;
            const double vn = num(*t, "vn_m_s");
            const double ve = num(*t, "ve_m_s");
            const double vx = vn * std::cos(yaw) + ve * std::sin(yaw);
            const double vy = -vn * std::sin(yaw) + ve * std::cos(yaw);
            const double h = FLOW_HEIGHT_M - num(*t, "pd_m");
            const double gx = num(*t, "gx_rad_s");
            const double gy = num(*t, "gy_rad_s");
            ex = std::min(ex, std::fabs(num(r, "flowX") - (gx - vy / h)));
            ey = std::min(ey, std::fabs(num(r, "flowY") - (gy + vx / h)));
            bx = std::min(bx, std::fabs(num(r, "bodyX") - gx));
            by = std::min(by, std::fabs(num(r, "bodyY") - gy));
            max_flow = std::max(max_flow, std::fabs(gy + vx / h));
        }
        SCOPED_TRACE(r.at("TimeUS"));
        EXPECT_LE(ex, 0.04);
        EXPECT_LE(ey, 0.04);
        EXPECT_LE(bx, 0.04);
        EXPECT_LE(by, 0.04);
        compared++;
    }
    EXPECT_GT(compared, 900u);
    EXPECT_GT(max_flow, 1.0) << "the rover did not drive";
}

} // namespace

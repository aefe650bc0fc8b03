// The flow scale calibration in the whole firmware: a serial flow module
// (UPFLOW) whose scale is off, 0.8 about its X axis and 1.25 about Y, on
// a rover held on the turntable and rocked in roll and pitch at up to
// 30 deg/s, once the estimator uses its GPS; the estimator fuses the flow,
// and the pilot's switch (function 158) starts the calibration.
//
// The module is mounted 2 m up (as on a mast): held in place, its flow is
// the body's rotation whatever the height, while the estimator's small
// velocity errors enter its line-of-sight prediction divided by the
// height. The rocking period of 1.75 s (each angle within 8.4 deg) keeps
// both the tilt's disturbance of the estimator and the rate's change over
// the time between the flow frame and the body rates it is paired with
// (the gyro's filtering) small: each moves the scalers by a few parts per
// thousand at most. The expected scalers follow from the parameter's rule
// alone: the factor is 1 + 0.001 x scaler, and the factor that undoes a
// gain g is 1 / g, so 1000 x (1 / 0.8 - 1) = 250 and
// 1000 x (1 / 1.25 - 1) = -200.
//
// Held in place, the module sees the body's own rotation: its X flow
// follows the roll rate and its Y flow the pitch rate, with the same sign
// (a body rate w about an axis moves the ground through the view at -w,
// and the module reports the negative of that line-of-sight rate, as the
// estimator's model takes it: sensor flow = body rate - prediction). The
// estimator keeps the flow with its sign reversed, so every OFCA record's
// flow rate has the opposite sign of its body rate.
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

constexpr double GAIN_X = 0.8;
constexpr double GAIN_Y = 1.25;
constexpr double ROCK_S = 40.0; // the GPS is in use by then
constexpr double SWITCH_S = 45.0;
// 20 deg/s, the calibrator's threshold for both rates.
constexpr double MIN_RATE_RAD_S = 0.34906584;

class FlowCalibrationSim : public sim_log::SimLogFixture {
protected:
    std::vector<std::string> texts;

    // Boots, rocks the rover from ROCK_S (peak rates 30 deg/s) and raises
    // the switch at SWITCH_S.
    void run_calibration()
    {
        std::ofstream(dir + "/script.txt") << ROCK_S << " turntable rock 30 30 1.75\n";
        std::ofstream(dir + "/rc.txt") << "receiver sbus pin\n"
                                       << "at 0 ch 1500 1500 1500 1500 1100 1100 1100 1165\n"
                                       << "at " << SWITCH_S << " ch7 1900\n";
        run_for(80, options(), DEFAULTS, PORTS);
        // The status texts as the console printed them (the log's MSG
        // records read as CSV split a text at its commas).
        std::istringstream lines(console);
        const std::string PREFIX = "GCS text (severity 6): ";
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, PREFIX.size(), PREFIX) == 0) {
                texts.push_back(line.substr(PREFIX.size()));
            }
        }
    }
    std::string options() const
    {
        return "--script '" + dir + "/script.txt' --rc '" + dir +
               "/rc.txt' --flow-mount 2 --flow-gain 0.8,1.25";
    }
    static constexpr const char *DEFAULTS =
        "BRD_SAFETY_DEFLT 0\nLOG_BITMASK 2162687\nSERIAL1_PROTOCOL 18\nSERIAL1_BAUD 19\n"
        "FLOW_TYPE 8\nFLOW_HGT_OVR 2\nRC7_OPTION 158\n";
    static constexpr const char *PORTS = "--serial0 none --serial1 upflow --serial2 none";
    long index_of(const std::string &text) const
    {
        return long(std::find(texts.begin(), texts.end(), text) - texts.begin());
    }
    std::string all_texts() const
    {
        std::string all;
        for (const std::string &t : texts) {
            all += t + "\n";
        }
        return all;
    }
};

TEST_F(FlowCalibrationSim, RockingFindsTheScalersThatUndoTheModulesGains)
{
    run_calibration();
    const long started = index_of("FlowCal: Started");
    const long collected = index_of("FlowCal: samples collected");
    ASSERT_LT(started, long(texts.size())) << all_texts();
    ASSERT_LT(collected, long(texts.size())) << all_texts();
    EXPECT_LT(started, collected);

    // Progress between the start and the full buffers, as "x:N% y:N%".
    unsigned progress = 0;
    for (long i = started + 1; i < collected; i++) {
        int x = -1, y = -1;
        if (sscanf(texts[size_t(i)].c_str(), "FlowCal: x:%d%% y:%d%%", &x, &y) == 2) {
            EXPECT_GE(x, 0);
            EXPECT_LE(x, 100);
            EXPECT_GE(y, 0);
            EXPECT_LE(y, 100);
            progress++;
        }
    }
    EXPECT_GT(progress, 0u) << all_texts();

    // The result, after the collection.
    int fx = 0, fy = 0;
    long result = long(texts.size());
    for (long i = collected + 1; i < long(texts.size()); i++) {
        if (sscanf(texts[size_t(i)].c_str(), "FlowCal: FLOW_FXSCALER=%d, FLOW_FYSCALER=%d", &fx,
                   &fy) == 2) {
            result = i;
            break;
        }
    }
    ASSERT_LT(result, long(texts.size())) << all_texts();
    EXPECT_NEAR(fx, 1000.0 * (1.0 / GAIN_X - 1.0), 20.0); // 250
    EXPECT_NEAR(fy, 1000.0 * (1.0 / GAIN_Y - 1.0), 20.0); // -200

    // The samples: 50 an axis, numbered in order, each of rates above the
    // threshold and the flow opposite to the body rate; on average by the
    // axis's gain (a sample alone is off by up to a fifth: the module's
    // noise, the rate's change between the flow frame and its body rates).
    const std::vector<Row> ofca = records("OFCA");
    unsigned count[2] = {0, 0};
    double ratio_sum[2] = {0.0, 0.0};
    for (const Row &r : ofca) {
        const int axis = int(num(r, "Axis"));
        ASSERT_TRUE(axis == 0 || axis == 1);
        EXPECT_EQ(num(r, "Num"), double(count[axis])) << axis;
        count[axis]++;
        EXPECT_GE(num(r, "TimeUS"), SWITCH_S * 1e6);
        const double flow = num(r, "FRate");
        const double body = num(r, "BRate");
        EXPECT_GE(std::fabs(flow), MIN_RATE_RAD_S);
        EXPECT_GE(std::fabs(body), MIN_RATE_RAD_S);
        EXPECT_LT(flow * body, 0.0) << "axis " << axis << " at " << num(r, "TimeUS");
        ratio_sum[axis] += -flow / body;
        // Held in place: what prediction there is comes of the
        // estimator's velocity error while rocked (0.2 m/s at 2 m).
        EXPECT_LT(std::fabs(num(r, "LPred")), 0.1);
    }
    ASSERT_EQ(count[0], 50u);
    ASSERT_EQ(count[1], 50u);
    EXPECT_NEAR(ratio_sum[0] / 50.0, GAIN_X, 0.05 * GAIN_X);
    EXPECT_NEAR(ratio_sum[1] / 50.0, GAIN_Y, 0.05 * GAIN_Y);

    // Saved: the next boot starts with them (its log's parameters).
    run_for(5, options(), DEFAULTS, PORTS, false, "00000002.BIN");
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["FLOW_FXSCALER"], double(fx));
    EXPECT_EQ(p["FLOW_FYSCALER"], double(fy));
}

} // namespace

// The filter in the whole firmware on the simulated board: both lanes
// start after the GPS receiver reports its lag, and a disarmed log holds
// the filter's records per core at their rates, as the log level says.
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace sim_log;

class EkfSim : public SimLogFixture {
protected:
    // records of type per core C
    std::map<int, std::vector<Row>> per_core(const char *type)
    {
        std::map<int, std::vector<Row>> m;
        for (const Row &r : records(type)) {
            m[int(num(r, "C"))].push_back(r);
        }
        return m;
    }
    bool log_checks()
    {
        std::string out;
        return host_tools::run("python3 '" + std::string(HK_SOURCE_DIR) +
                                   "/tools/hk_logreader.py' --check '" + dir + "/log.bin'",
                               out) == 0;
    }
};

TEST_F(EkfSim, BothLanesStartAndLogTheirRecords)
{
    run_for(30, "");
    EXPECT_NE(console.find("EKF3 IMU0 initialised"), std::string::npos) << console;
    EXPECT_NE(console.find("EKF3 IMU1 initialised"), std::string::npos) << console;
    EXPECT_EQ(console.find("forced reset"), std::string::npos) << console;
    EXPECT_TRUE(log_checks());
    // every core: the per-core records
    for (const char *type : {"XKF1", "XKF2", "XKF3", "XKF4", "XKFS", "XKQ", "XKT"}) {
        SCOPED_TRACE(type);
        auto m = per_core(type);
        EXPECT_FALSE(m[0].empty());
        EXPECT_FALSE(m[1].empty());
    }
    // the primary's only
    for (const char *type : {"XKF5", "XKV1", "XKV2"}) {
        SCOPED_TRACE(type);
        auto m = per_core(type);
        EXPECT_FALSE(m[0].empty());
        EXPECT_TRUE(m[1].empty());
    }
    // the covariance diagonal of a started core, at least 491 ms apart,
    // every entry positive for the states the filter learns: velocity and
    // position always, the gyro bias from the tilt alignment on (it is
    // never dropped afterwards)
    const std::vector<Row> v1 = records("XKV1");
    ASSERT_GT(v1.size(), 5u);
    bool bias_learned = false;
    for (size_t i = 1; i < v1.size(); i++) {
        EXPECT_GE(num(v1[i], "TimeUS") - num(v1[i - 1], "TimeUS"), 491000.0);
        for (const char *f : {"V04", "V05", "V06", "V07", "V08", "V09"}) {
            EXPECT_GT(num(v1[i], f), 0.0) << f;
        }
        const bool positive = num(v1[i], "V10") > 0.0 && num(v1[i], "V11") > 0.0;
        EXPECT_TRUE(positive || !bias_learned) << "record " << i;
        bias_learned = bias_learned || positive;
    }
    EXPECT_TRUE(bias_learned);
    // timing every ~5 s
    auto xkt = per_core("XKT");
    ASSERT_GE(xkt[0].size(), 3u);
    for (size_t i = 1; i < xkt[0].size(); i++) {
        // more than 5 s, at the attitude log's pace
        const double gap_us = num(xkt[0][i], "TimeUS") - num(xkt[0][i - 1], "TimeUS");
        EXPECT_GT(gap_us, 5.0e6);
        EXPECT_LT(gap_us, 6.0e6);
    }
}

TEST_F(EkfSim, LogLevelOneLogsXkf4OnlyAndThreeNothing)
{
    run_for(20, "", "EK3_LOG_LEVEL 1\n");
    EXPECT_TRUE(log_checks());
    auto m = per_core("XKF4");
    EXPECT_FALSE(m[0].empty());
    EXPECT_FALSE(m[1].empty());
    for (const char *type : {"XKF1", "XKQ", "XKV1", "XKT"}) {
        EXPECT_TRUE(records(type).empty()) << type;
    }
    run_for(20, "", "EK3_LOG_LEVEL 3\n");
    EXPECT_TRUE(log_checks());
    for (const char *type : {"XKF1", "XKF4", "XKQ", "XKV1"}) {
        EXPECT_TRUE(records(type).empty()) << type;
    }
}

} // namespace

// A stationary start in halvark-sim from the filter's side: the start-up
// texts in their order (once per lane), the AHRS handing over from DCM to
// the filter once it uses GPS, and the status word the lanes settle at.
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sim_log;

class EkfStart : public SimLogFixture {};

// Status word bits of a lane navigating on GPS at rest: attitude,
// horizontal and vertical velocity, relative and absolute horizontal
// position, vertical position, both predicted horizontal positions, using
// GPS, GPS quality good, initialised.
constexpr unsigned bit(unsigned n)
{
    return 1u << n;
}
constexpr unsigned SETTLED_STATUS = bit(0) | bit(1) | bit(2) | bit(3) | bit(4) | bit(5) | bit(8) |
                                    bit(9) | bit(13) | bit(15) | bit(16);
static_assert(SETTLED_STATUS == 107327u, "the settled status word");

TEST_F(EkfStart, StationaryStartReachesGpsAidingAndTheAhrsUsesTheFilter)
{
    // the GPS receiver on its default port, the others unconnected
    run_for(75, "", "", "--serial0 none --serial1 none --serial2 none");

    // Console texts in order; each lane's texts once.
    const char *const texts[] = {
        "AHRS: DCM active",
        "EKF3 IMU0 initialised",
        "EKF3 IMU0 tilt alignment complete",
        "EKF3 IMU0 MAG0 initial yaw alignment complete",
        "EKF3 IMU0 origin set",
        "EKF3 IMU0 is using GPS",
        "AHRS: EKF3 active",
    };
    size_t at = 0;
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        const size_t found = console.find(t, at);
        ASSERT_NE(found, std::string::npos) << console;
        at = found + 1;
    }
    for (const char *t :
         {"EKF3 IMU0 initialised", "EKF3 IMU1 initialised", "EKF3 IMU0 tilt alignment complete",
          "EKF3 IMU1 tilt alignment complete", "EKF3 IMU0 origin set", "EKF3 IMU1 origin set",
          "EKF3 IMU0 is using GPS", "EKF3 IMU1 is using GPS", "AHRS: EKF3 active"}) {
        SCOPED_TRACE(t);
        const size_t first = console.find(t);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(console.find(t, first + 1), std::string::npos) << "sent twice";
    }
    EXPECT_EQ(console.find("forced reset"), std::string::npos) << console;

    // GPS aiding within a minute of start (the log's text time).
    double gps_us = -1.0;
    for (const Row &r : records("MSG")) {
        if (r.at("Message") == "EKF3 IMU0 is using GPS") {
            gps_us = num(r, "TimeUS");
        }
    }
    ASSERT_GT(gps_us, 0.0);
    EXPECT_LT(gps_us, 60.0e6);

    // The attitude records' active filter: DCM (0), then the filter (3),
    // switching once.
    const std::vector<Row> att = records("ATT");
    ASSERT_FALSE(att.empty());
    EXPECT_EQ(num(att.front(), "AEKF"), 0.0);
    EXPECT_EQ(num(att.back(), "AEKF"), 3.0);
    unsigned switches = 0;
    for (size_t i = 1; i < att.size(); i++) {
        const double a = num(att[i - 1], "AEKF"), b = num(att[i], "AEKF");
        EXPECT_TRUE(b == a || (a == 0.0 && b == 3.0)) << "record " << i;
        switches += b != a;
    }
    EXPECT_EQ(switches, 1u);

    // Both lanes hold the settled status word from 5 s after GPS aiding
    // to the end.
    unsigned settled[2] = {0, 0};
    for (const Row &r : records("XKF4")) {
        if (num(r, "TimeUS") < gps_us + 5.0e6) {
            continue;
        }
        const int core = int(num(r, "C"));
        ASSERT_TRUE(core == 0 || core == 1);
        EXPECT_EQ(unsigned(num(r, "SS")), SETTLED_STATUS)
            << "core " << core << " at " << num(r, "TimeUS");
        settled[core]++;
    }
    EXPECT_GT(settled[0], 10u);
    EXPECT_GT(settled[1], 10u);
}

} // namespace

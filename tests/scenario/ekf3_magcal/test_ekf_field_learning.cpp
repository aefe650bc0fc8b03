// Field learning in halvark-sim: with EK3_MAG_CAL 4 the filter learns the
// earth field (NED) and the body field (the vehicle's own magnetism) from
// the start. A 50 mG interference along body X from boot adds to the
// compass reading; over the first four minutes of the accuracy drive (GPS,
// turns both ways) the states XKF2 MN/ME/MD must find the World's field
// and MX/MY/MZ the interference.
#include "tests/scenario/ekf3/EkfDriveFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace sim_log;
using namespace ekf_drive;

constexpr double INTERFERENCE_G[3] = {0.05, 0.0, 0.0};

TEST_F(EkfDrive, AlwaysLearningTheFieldFindsTheEarthFieldAndTheInterference)
{
    drive(250, 240.0, "0 compass_interference 0.05 0 0\n", "EK3_MAG_CAL 4\n");
    ASSERT_GT(text_at("EKF3 IMU0 is using GPS"), 0.0);

    // The World's field in NED from the truth's body field (the truth file
    // carries the World's field alone; the interference is added to what
    // the compass chips read), turned by the truth's attitude (3-2-1), mG.
    const std::vector<Row> t_rows = truth();
    ASSERT_FALSE(t_rows.empty());
    const Row &t = t_rows.back();
    const double r = num(t, "roll_deg") * DEG, p = num(t, "pitch_deg") * DEG,
                 y = num(t, "yaw_deg") * DEG;
    const double b[3] = {num(t, "mx_gauss"), num(t, "my_gauss"), num(t, "mz_gauss")};
    const double cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p),
                 cy = std::cos(y), sy = std::sin(y);
    const double R[3][3] = {
        {cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy},
        {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy},
        {-sp, sr * cp, cr * cp},
    };
    double ned_mg[3];
    for (int i = 0; i < 3; i++) {
        ned_mg[i] = 1000.0 * (R[i][0] * b[0] + R[i][1] * b[1] + R[i][2] * b[2]);
    }

    // the last XKF2 of core 0
    const Row *last = nullptr;
    std::vector<Row> xkf2 = records("XKF2");
    for (const Row &row : xkf2) {
        if (num(row, "C") == 0.0) {
            last = &row;
        }
    }
    ASSERT_NE(last, nullptr);
    const char *const earth[3] = {"MN", "ME", "MD"};
    const char *const body[3] = {"MX", "MY", "MZ"};
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(num(*last, earth[i]), ned_mg[i], 20.0) << earth[i];
        EXPECT_NEAR(num(*last, body[i]), 1000.0 * INTERFERENCE_G[i], 10.0) << body[i];
    }
}

} // namespace

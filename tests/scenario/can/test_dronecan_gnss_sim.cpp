// halvark-sim with a DroneCAN GNSS receiver as the only GPS (GPS_TYPE 9,
// no serial receiver, --can gnss@dna): the peer obtains id 125 from the
// board's allocator, the GPS front end binds it, the GPS and GPA records
// follow the peer's fixes (3-D status, the truth at home within the
// peer's reported errors, HDOP from its Auxiliary message), its node is
// logged once (CAND), the filter aids with it, and NaN fields the peer
// sends never reach the records.
#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

sim::GroundTruth home_truth()
{
    sim::NoActuators act;
    sim::World world(sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::ROVER), act);
    EXPECT_TRUE(world.step(0.001));
    return world.truth();
}

// North and east of home in m, from the WGS-84 radii of curvature.
void ne_from_home(const sim::GroundTruth &home, double lat_deg, double lon_deg, double &n_m,
                  double &e_m)
{
    const double a = 6378137.0;
    const double f = 1.0 / 298.257223563;
    const double e2 = f * (2.0 - f);
    const double lat = home.lat_deg * M_PI / 180.0;
    const double s = std::sin(lat);
    const double rn = a * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
    const double re = a / std::sqrt(1.0 - e2 * s * s);
    n_m = (lat_deg - home.lat_deg) * M_PI / 180.0 * rn;
    e_m = (lon_deg - home.lon_deg) * M_PI / 180.0 * re * std::cos(lat);
}

std::vector<Row> between(const std::vector<Row> &rows, double t0_s, double t1_s)
{
    std::vector<Row> out;
    for (const Row &r : rows) {
        const double t = num(r, "TimeUS") * 1e-6;
        if (t >= t0_s && t < t1_s) {
            out.push_back(r);
        }
    }
    return out;
}

class DroneCANGnssSim : public sim_log::SimLogFixture {
protected:
    void run_gnss(unsigned duration_s, const std::string &extra = "")
    {
        run_for(duration_s, "--can gnss@dna " + extra,
                "GPS_TYPE 9\nCAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 1\n",
                "--serial0 none --serial1 none --serial2 none --serial3 none");
    }
};

} // namespace

TEST_F(DroneCANGnssSim, OnlyGpsGivesFixesAndTheFilterUsesThem)
{
    run_gnss(75);
    EXPECT_NE(console.find("GCS text (severity 6): GPS 1: specified as DroneCAN1-125"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("EKF3 IMU0 is using GPS"), std::string::npos) << console;

    // The node, logged once with its name and versions.
    const std::vector<Row> cand = records("CAND");
    ASSERT_EQ(cand.size(), 1u);
    EXPECT_EQ(num(cand[0], "NodeId"), 125.0);
    EXPECT_EQ(cand[0].at("Name"), "org.halvark.sim.gnss");
    EXPECT_EQ(num(cand[0], "Major"), 1.0);

    // 5 Hz of 3-D fixes within three of the peer's standard deviations
    // (0.3 m horizontal, 0.5 m vertical) of home. The accuracies are the
    // square roots of the float16 variances the peer sends: 0.09 is
    // 0.09002685546875 there (0.30004 m), 0.25 exact (0.5 m), 0.0025 is
    // 0.0025005340576171875 (0.050005 m/s). HDOP 0.8 is 0.7998046875 in
    // float16, 79 hundredths once truncated.
    const sim::GroundTruth home = home_truth();
    const std::vector<Row> gps = between(records("GPS"), 50.0, 70.0);
    const std::vector<Row> gpa = between(records("GPA"), 50.0, 70.0);
    EXPECT_NEAR(double(gps.size()), 100.0, 2.0);
    ASSERT_EQ(gps.size(), gpa.size());
    for (size_t i = 0; i < gps.size(); i++) {
        const Row &r = gps[i];
        SCOPED_TRACE(r.at("TimeUS"));
        EXPECT_EQ(num(r, "I"), 0.0);
        EXPECT_EQ(num(r, "Status"), 3.0);
        EXPECT_EQ(num(r, "NSats"), 16.0);
        EXPECT_NEAR(num(r, "HDop"), 0.79, 1e-6);
        double n_m = 0;
        double e_m = 0;
        ne_from_home(home, num(r, "Lat"), num(r, "Lng"), n_m, e_m);
        EXPECT_LE(std::fabs(n_m), 0.9 + 0.02);
        EXPECT_LE(std::fabs(e_m), 0.9 + 0.02);
        EXPECT_LE(std::fabs(num(r, "Alt") - home.alt_m), 1.5 + 0.01);
        EXPECT_NEAR(num(gpa[i], "HAcc"), 0.30004, 1e-4);
        EXPECT_NEAR(num(gpa[i], "VAcc"), 0.5, 1e-4);
        EXPECT_NEAR(num(gpa[i], "SAcc"), 0.050005, 1e-5);
    }
}

TEST_F(DroneCANGnssSim, NaNFieldsNeverReachTheRecords)
{
    // From 40 s for 10 s the peer's velocity and horizontal variance are
    // NaN.
    run_gnss(60, "--can-fault gnss:0:nan@40+10");
    const std::vector<Row> gps = between(records("GPS"), 41.0, 49.0);
    const std::vector<Row> gpa = between(records("GPA"), 41.0, 49.0);
    ASSERT_GT(gps.size(), 30u);
    for (const Row &r : gps) {
        SCOPED_TRACE(r.at("TimeUS"));
        EXPECT_EQ(num(r, "Status"), 3.0);
        for (const char *field : {"Spd", "GCrs", "VZ", "Lat", "Lng", "Alt"}) {
            EXPECT_TRUE(std::isfinite(num(r, field))) << field;
        }
    }
    for (const Row &r : gpa) {
        SCOPED_TRACE(r.at("TimeUS"));
        for (const char *field : {"HAcc", "VAcc", "SAcc"}) {
            EXPECT_TRUE(std::isfinite(num(r, field))) << field;
        }
        // Absent rather than NaN: no horizontal accuracy, no vertical
        // velocity claimed.
        EXPECT_EQ(num(r, "HAcc"), 0.0);
        EXPECT_EQ(num(r, "VV"), 0.0);
    }
    // After the fault the velocity and accuracies are the peer's again.
    const std::vector<Row> after = between(records("GPA"), 52.0, 60.0);
    ASSERT_FALSE(after.empty());
    EXPECT_NEAR(num(after.back(), "HAcc"), 0.30004, 1e-4);
}

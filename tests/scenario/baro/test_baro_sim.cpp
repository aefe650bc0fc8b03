// halvark-sim with its simulated BMP280, LPS22H and (on request) MS5611:
// what the barometers print at start-up and log, against the World's
// pressure and temperature at home, a 10 m rise through the World's
// altitude hook, and the freeze and stop faults.

#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"
#include "tests/scenario/SimLogFixture.hpp"
#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

// The World's truth at home after one step (the simulator's defaults).
sim::GroundTruth home_truth()
{
    sim::NoActuators act;
    sim::World world(sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::ROVER), act);
    EXPECT_TRUE(world.step(0.001));
    return world.truth();
}

class BaroSim : public sim_log::SimLogFixture {
protected:
    // BARO rows of instance i from t0_s to t1_s.
    std::vector<Row> baro(int i, double t0_s, double t1_s)
    {
        std::vector<Row> out;
        for (const Row &r : baro_rows) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (int(num(r, "I")) == i && t >= t0_s && t < t1_s) {
                out.push_back(r);
            }
        }
        return out;
    }
    // The first BARO row of instance i at or after t0_s with Health 0.
    const Row *first_unhealthy(int i, double t0_s)
    {
        for (const Row &r : baro_rows) {
            if (int(num(r, "I")) == i && num(r, "TimeUS") * 1e-6 >= t0_s &&
                num(r, "Health") == 0.0) {
                return &r;
            }
        }
        return nullptr;
    }
    // The barometer's ERR records (subsystem 18).
    std::vector<Row> baro_errors()
    {
        std::vector<Row> out;
        for (const Row &r : records("ERR")) {
            if (num(r, "Subsys") == 18.0) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<Row> baro_rows;
};

} // namespace

TEST_F(BaroSim, StartUpCalibratesBothSensorsAndTheyFollowARise)
{
    // At rest until 15 s, then 10 m up at 1 m/s.
    run_for(30, "--lift 10:1@15");
    baro_rows = records("BARO");
    for (const char *text : {"LPS2XH whoami 0xb1", "GCS text (severity 6): Calibrating barometer",
                             "GCS text (severity 6): Barometer 1 calibration complete",
                             "GCS text (severity 6): Barometer 2 calibration complete"}) {
        EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
    }
    EXPECT_EQ(console.find("Barometer 3 calibration complete"), std::string::npos);

    const sim::GroundTruth home = home_truth();
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["BARO1_DEVID"], 197138.0); // 0x30212: SPI2 device 2, type 3
    EXPECT_EQ(p["BARO2_DEVID"], 655882.0); // 0xA020A: SPI1 device 2, type 10
    EXPECT_EQ(p["BARO3_DEVID"], 0.0);
    EXPECT_NEAR(home.pressure_pa, 94549.0, 1.0) << "580 m in the standard atmosphere";
    EXPECT_NEAR(p["BARO1_GND_PRESS"], home.pressure_pa, 3.0);
    EXPECT_NEAR(p["BARO2_GND_PRESS"], home.pressure_pa, 3.0);

    for (int i = 0; i < 2; i++) {
        const std::vector<Row> rest = baro(i, 5.0, 14.0);
        EXPECT_NEAR(double(rest.size()), 90.0, 1.0) << "10 Hz, instance " << i;
        for (const Row &r : rest) {
            EXPECT_EQ(num(r, "Health"), 1.0);
            EXPECT_NEAR(num(r, "Press"), home.pressure_pa, 3.0);
            EXPECT_NEAR(num(r, "Alt"), 0.0, 0.3);
            EXPECT_NEAR(num(r, "GndTemp"), 11.2, 0.5);
            EXPECT_NEAR(num(r, "Temp"), home.temperature_c, 0.1);
        }
        // Mid-ramp the climb rate is the lift's; at the top the altitude
        // is the rise.
        for (const Row &r : baro(i, 19.0, 21.0)) {
            EXPECT_NEAR(num(r, "CRt"), 1.0, 0.2) << num(r, "TimeUS");
        }
        const std::vector<Row> top = baro(i, 27.0, 30.0);
        EXPECT_GE(top.size(), 25u);
        for (const Row &r : top) {
            EXPECT_NEAR(num(r, "Alt"), 10.0, 0.2) << i << " " << num(r, "TimeUS");
        }
    }
    EXPECT_TRUE(baro_errors().empty());
}

TEST_F(BaroSim, FrozenSensorsGoUnhealthyAndBothFrozenIsLogged)
{
    run_for(25, "--fault bmp280:freeze@12 --fault lps22h:freeze@20");
    baro_rows = records("BARO");
    // The BMP280's registers keep their values: unchanged for 2 s.
    const Row *bmp = first_unhealthy(0, 5.0);
    ASSERT_NE(bmp, nullptr);
    const double bmp_s = num(*bmp, "TimeUS") * 1e-6;
    EXPECT_GE(bmp_s, 14.0);
    EXPECT_LE(bmp_s, 14.1 + 0.1); // the first 10 Hz update past 2.0 s
    // The LPS22H's data-ready bits stay clear: no sample for 500 ms.
    const Row *lps = first_unhealthy(1, 5.0);
    ASSERT_NE(lps, nullptr);
    const double since_last_ms = num(*lps, "TimeUS") * 1e-3 - num(*lps, "SMS");
    EXPECT_GE(since_last_ms, 500.0);
    EXPECT_LE(since_last_ms, 600.0);
    // One frozen: the other became primary, no error; both: one error,
    // "unhealthy", once the second one went.
    const std::vector<Row> errors = baro_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(num(errors[0], "ECode"), 4.0);
    EXPECT_NEAR(num(errors[0], "TimeUS") * 1e-6, num(*lps, "TimeUS") * 1e-6, 0.01);
}

TEST_F(BaroSim, AnExternalMs5611IsFoundCalibratedAndStops)
{
    run_for(20, "--ms5611 0 --fault ms5611:stop@15", "BARO_EXT_BUS 0\n");
    baro_rows = records("BARO");
    EXPECT_NE(console.find("MS5611 found on bus 0 address 0x77"), std::string::npos) << console;
    EXPECT_NE(console.find("Barometer 3 calibration complete"), std::string::npos);
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["BARO3_DEVID"], 751361.0); // 0xB7701: I2C bus 0, 0x77, type 11
    const sim::GroundTruth home = home_truth();
    const std::vector<Row> rest = baro(2, 5.0, 14.0);
    EXPECT_NEAR(double(rest.size()), 90.0, 1.0) << "10 Hz";
    // The chip's noise at the driver's 1024 times oversampling is 2.7 Pa
    // RMS a conversion; each 10 Hz record averages about four, 1.35 Pa.
    // The mean of 90 records within 0.5 Pa (about 3.5 standard errors),
    // each record within 6 Pa (4.4 standard deviations).
    double sum_pa = 0;
    for (const Row &r : rest) {
        EXPECT_EQ(num(r, "Health"), 1.0);
        EXPECT_NEAR(num(r, "Press"), home.pressure_pa, 6.0);
        sum_pa += num(r, "Press") - home.pressure_pa;
    }
    EXPECT_NEAR(sum_pa / double(rest.size()), 0.0, 0.5);
    // Stopped at 15 s: no samples (the last handed over up to 100 ms
    // before), unhealthy 500 ms after the last one.
    const Row *stopped = first_unhealthy(2, 5.0);
    ASSERT_NE(stopped, nullptr);
    const double t = num(*stopped, "TimeUS") * 1e-6;
    EXPECT_GE(t, 15.4);
    EXPECT_LE(t, 15.7);
    const double since_last_ms = num(*stopped, "TimeUS") * 1e-3 - num(*stopped, "SMS");
    EXPECT_GE(since_last_ms, 500.0);
    EXPECT_LE(since_last_ms, 600.0);
}

// halvark-sim with its simulated LIS3MDL and BMM150: what the compasses
// print and bind at start-up on a fresh board, the MAG records against
// the World's field at home, the stop and register faults, the motors'
// field taken out by current, and calibrations reporting to a ground
// station.

#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"
#include "tests/scenario/SimLogFixture.hpp"
#include "tests/scenario/ScriptChecks.hpp"
#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::parse_csv;
using sim_log::Row;

// The World's field at home after one step (the simulator's defaults), mG.
sim::Vec3 home_field_mg()
{
    sim::NoActuators act;
    sim::World world(sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::ROVER), act);
    EXPECT_TRUE(world.step(0.001));
    return world.truth().mag_body_gauss * 1000.0;
}

class CompassSim : public sim_log::SimLogFixture {
protected:
    std::string sim_command(unsigned duration_s, const std::string &extra, bool wipe,
                            const std::string &defaults = "")
    {
        const std::string path = dir + "/defaults.parm";
        std::ofstream(path) << "LOG_DISARMED 1\n" << defaults;
        return std::string("'") + HK_SIM_BINARY + "' --speedup 0 " + (wipe ? "--wipe " : "") +
               "--duration " + std::to_string(duration_s) + " --state-dir '" + dir +
               "/state' --serial0 none --serial1 none --serial2 none --serial3 none"
               " --defaults '" +
               path + "' " + extra;
    }
    // One run; the newest log is copied out as log.bin.
    void run_sim(unsigned duration_s, const std::string &extra, bool wipe = true,
                 const char *log_name = "00000001.BIN", const std::string &defaults = "")
    {
        run_for(duration_s, extra, defaults, NO_PORTS, wipe, log_name);
    }
    std::vector<Row> mag(int i, double t0_s, double t1_s)
    {
        std::vector<Row> out;
        for (const Row &r : mag_rows) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (int(num(r, "I")) == i && t >= t0_s && t < t1_s) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::vector<Row> compass_errors()
    {
        std::vector<Row> out;
        for (const Row &r : records("ERR")) {
            if (num(r, "Subsys") == 3.0) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<Row> mag_rows;
};

} // namespace

TEST_F(CompassSim, AFreshBoardBindsBothChipsAndLogsTheField)
{
    run_sim(20, "");
    EXPECT_NE(console.find("Found a LIS3MDL on 0x81c01 as compass 0"), std::string::npos)
        << console;
    EXPECT_EQ(console.find("No Compass backends available"), std::string::npos);
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["COMPASS_DEV_ID"], 531457.0);  // I2C, bus 0, 0x1C, LIS3MDL
    EXPECT_EQ(p["COMPASS_DEV_ID2"], 331777.0); // I2C, bus 0, 0x10, BMM150
    EXPECT_EQ(p["COMPASS_DEV_ID3"], 0.0);
    EXPECT_EQ(p["COMPASS_PRIO1_ID"], 531457.0);
    EXPECT_EQ(p["COMPASS_PRIO2_ID"], 331777.0);

    mag_rows = records("MAG");
    const sim::Vec3 want = home_field_mg();
    const double want_xyz[3] = {want.x, want.y, want.z};
    for (int i = 0; i < 2; i++) {
        const std::vector<Row> rows = mag(i, 8.0, 18.0);
        EXPECT_NEAR(double(rows.size()), 100.0, 1.0) << "10 Hz, instance " << i;
        for (const Row &r : rows) {
            EXPECT_EQ(num(r, "Health"), 1.0);
            const double got[3] = {num(r, "MagX"), num(r, "MagY"), num(r, "MagZ")};
            for (int axis = 0; axis < 3; axis++) {
                // Logged in whole mG, truncated; the BMM150 counts about 3 mG.
                EXPECT_NEAR(got[axis], want_xyz[axis], 0.01 * fabs(want_xyz[axis]) + 7.0)
                    << "instance " << i << " axis " << axis;
            }
        }
    }
}

TEST_F(CompassSim, PriorityIdsOfAFreshBoardAreNotStored)
{
    run_sim(12, "");
    // Had the first boot stored LIS3MDL first, a BMM150 alone would take
    // position 1; unstored, it takes position 0.
    run_sim(12, "--compass bmm150", false, "00000002.BIN");
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["COMPASS_PRIO1_ID"], 331777.0);
    EXPECT_EQ(p["COMPASS_DEV_ID"], 331777.0);
    EXPECT_EQ(p["COMPASS_DEV_ID2"], 0.0);
}

TEST_F(CompassSim, AStoppedChipTurnsUnhealthyWithinItsTimeoutAndRecovers)
{
    run_sim(24, "--fault lis3mdl:stop@12+4");
    mag_rows = records("MAG");
    double first_bad_s = -1.0;
    for (const Row &r : mag(0, 12.0, 16.0)) {
        if (num(r, "Health") == 0.0) {
            first_bad_s = num(r, "TimeUS") * 1e-6;
            break;
        }
    }
    ASSERT_GT(first_bad_s, 0.0);
    // The last field came at most one sample period (12.5 ms) before 12 s.
    EXPECT_LE(first_bad_s - 12.0, 0.6);
    for (const Row &r : mag(1, 12.0, 16.0)) {
        EXPECT_EQ(num(r, "Health"), 1.0) << "the BMM150 goes on";
    }
    for (const Row &r : mag(0, 17.0, 23.0)) {
        EXPECT_EQ(num(r, "Health"), 1.0);
    }
    // After the start-up's own record (healthy from the first field on).
    std::vector<Row> errors;
    for (const Row &r : compass_errors()) {
        if (num(r, "TimeUS") * 1e-6 > 10.0) {
            errors.push_back(r);
        }
    }
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(num(errors[0], "ECode"), 4.0);
    EXPECT_EQ(num(errors[1], "ECode"), 0.0);
}

TEST_F(CompassSim, ACorruptedCheckedRegisterIsRewritten)
{
    // CTRL_REG3 = 0x03 powers the LIS3MDL down.
    run_sim(24, "--fault lis3mdl:reg=0x22:0x03@12");
    mag_rows = records("MAG");
    for (const Row &r : mag(0, 16.0, 23.0)) {
        EXPECT_EQ(num(r, "Health"), 1.0);
    }
}

TEST_F(CompassSim, AnExternalQmc5883lOnTheSecondBusComesFirst)
{
    // Bus 1 (I2C2 on PB10/PB11) has its pins under alternative configuration 1.
    run_sim(14, "--compass lis3mdl,qmc5883l@1:0x0d", true, "00000001.BIN", "BRD_ALT_CONFIG 1\n");
    EXPECT_NE(console.find("QMC5883L found on bus 1 id 855305 address 0x0d"), std::string::npos)
        << console;
    EXPECT_NE(console.find("Found a LIS3MDL on 0x81c01 as compass 1"), std::string::npos)
        << console;
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["COMPASS_DEV_ID"], 855305.0); // I2C, bus 1, 0x0D, type 13
    EXPECT_EQ(p["COMPASS_EXTERNAL"], 1.0);
    EXPECT_EQ(p["COMPASS_DEV_ID2"], 531457.0);
    mag_rows = records("MAG");
    const sim::Vec3 want = home_field_mg();
    const std::vector<Row> rows = mag(0, 8.0, 13.0);
    EXPECT_NEAR(double(rows.size()), 50.0, 1.0);
    for (const Row &r : rows) {
        EXPECT_EQ(num(r, "Health"), 1.0);
        EXPECT_NEAR(num(r, "MagX"), want.x, 0.01 * fabs(want.x) + 2.0);
        EXPECT_NEAR(num(r, "MagY"), want.y, 0.01 * fabs(want.y) + 2.0);
        EXPECT_NEAR(num(r, "MagZ"), want.z, 0.01 * fabs(want.z) + 2.0);
    }
}

TEST_F(CompassSim, ExternalHmcAndIstChipsAreFoundInProbeOrder)
{
    // On bus 1 (and none on the board, which holds three compasses at
    // most): an HMC5883L (its probe row comes first of all), an IST8310 and
    // an IST8308. Both IST chips answer at 0x0C on the probe walk; the
    // IST8310's probe there meets the IST8308 and passes on, finding its
    // own chip at 0x0E.
    run_sim(14, "--compass ist8310@1:0x0e,ist8308@1:0x0c,hmc5883@1:0x1e", true, "00000001.BIN",
            "BRD_ALT_CONFIG 1\n");
    EXPECT_NE(console.find("HMC5843 found on bus 0x71e09"), std::string::npos) << console;
    EXPECT_NE(console.find("IST8310 found on bus 1 id 658953 address 0x0e"), std::string::npos)
        << console;
    EXPECT_NE(console.find("IST8308 found on bus 1 id 1051657 address 0x0c"), std::string::npos)
        << console;
    std::map<std::string, double> p = params();
    // I2C bus 1 at 0x1E type 7, at 0x0E type 10 and at 0x0C type 16.
    EXPECT_EQ(p["COMPASS_DEV_ID"], 466441.0);
    EXPECT_EQ(p["COMPASS_DEV_ID2"], 658953.0);
    EXPECT_EQ(p["COMPASS_DEV_ID3"], 1051657.0);
    mag_rows = records("MAG");
    const sim::Vec3 want = home_field_mg();
    for (uint8_t instance : {0, 1, 2}) {
        const std::vector<Row> rows = mag(instance, 8.0, 13.0);
        EXPECT_NEAR(double(rows.size()), 50.0, 1.0) << "instance " << int(instance);
        for (const Row &r : rows) {
            EXPECT_EQ(num(r, "Health"), 1.0);
            // Within 1 % and two counts of the coarsest chip (3 mG).
            EXPECT_NEAR(num(r, "MagX"), want.x, 0.01 * fabs(want.x) + 6.0) << int(instance);
            EXPECT_NEAR(num(r, "MagY"), want.y, 0.01 * fabs(want.y) + 6.0) << int(instance);
            EXPECT_NEAR(num(r, "MagZ"), want.z, 0.01 * fabs(want.z) + 6.0) << int(instance);
        }
    }
}

TEST_F(CompassSim, Ak0991xAloneAndInsideAnIcm20948)
{
    // Bus 1: an ICM-20948 whose AK09916 answers only through its bypass
    // (its probe row comes before the board's LIS3MDL); bus 0: an AK09918
    // beside the LIS3MDL.
    run_sim(14, "--compass lis3mdl,icm20948@1:0x69,ak09918@0:0x0c", true, "00000001.BIN",
            "BRD_ALT_CONFIG 1\n");
    std::map<std::string, double> p = params();
    // I2C bus 1 at 0x0C type 9; the LIS3MDL; I2C bus 0 at 0x0C type 20.
    EXPECT_EQ(p["COMPASS_DEV_ID"], 592905.0) << console;
    EXPECT_EQ(p["COMPASS_DEV_ID2"], 531457.0);
    EXPECT_EQ(p["COMPASS_DEV_ID3"], 1313793.0);
    EXPECT_EQ(p["COMPASS_EXTERNAL"], 1.0);
    mag_rows = records("MAG");
    const sim::Vec3 want = home_field_mg();
    for (uint8_t instance : {0, 2}) {
        const std::vector<Row> rows = mag(instance, 8.0, 13.0);
        EXPECT_NEAR(double(rows.size()), 50.0, 1.0) << "instance " << int(instance);
        for (const Row &r : rows) {
            EXPECT_EQ(num(r, "Health"), 1.0);
            EXPECT_NEAR(num(r, "MagX"), want.x, 0.01 * fabs(want.x) + 3.0) << int(instance);
            EXPECT_NEAR(num(r, "MagY"), want.y, 0.01 * fabs(want.y) + 3.0) << int(instance);
            EXPECT_NEAR(num(r, "MagZ"), want.z, 0.01 * fabs(want.z) + 3.0) << int(instance);
        }
    }
}

TEST_F(CompassSim, CurrentCompensationKeepsTheFieldAtEveryLoad)
{
    // The motors put 100, -50, 75 mG per ampere of pack current on the
    // LIS3MDL; COMPASS_MOT is the opposite and COMPASS_MOTCT 2 scales it
    // by battery 0's current (the power module on the simulated pack). The
    // rover is held against an obstacle (its wheels spin free) so the
    // field's direction stays the same while throttle steps change the
    // current. The battery is read at 10 Hz, so a sample within a change
    // of the current is corrected by the last reading; the check takes the
    // samples where the current held for the half second around them.
    std::ofstream(dir + "/rc.txt") << "receiver sbus pin\n"
                                   << "at 0 ch 1500 1500 1500 1500 1100 1100 1900 1165\n"
                                   << "at 8 ch3 1700\nat 12 ch3 1900\nat 16 ch3 1600\n"
                                   << "at 20 ch3 1500\n";
    run_sim(24,
            "--compass-motor 1:100,-50,75 --fault world:collision@4+20 --rc '" + dir + "/rc.txt'",
            true, "00000001.BIN",
            "COMPASS_MOTCT 2\nCOMPASS_MOT_X -100\nCOMPASS_MOT_Y 50\nCOMPASS_MOT_Z -75\n"
            "BATT_MONITOR 4\nBATT_VOLT_MULT 10.1\nBATT_AMP_PERVLT 17.0\nBRD_SAFETY_DEFLT 0\n"
            "SERVO3_FUNCTION 53\n");
    mag_rows = records("MAG");
    const std::vector<Row> bat = records("BAT");
    ASSERT_FALSE(bat.empty()) << console;
    const sim::Vec3 want = home_field_mg();
    const double want_xyz[3] = {want.x, want.y, want.z};
    double low_a = 1e9, high_a = 0.0;
    size_t steady = 0;
    for (const Row &r : mag(0, 6.0, 23.5)) {
        const double t = num(r, "TimeUS") * 1e-6;
        double lo = 1e9, hi = -1e9;
        for (const Row &b : bat) {
            const double tb = num(b, "TimeUS") * 1e-6;
            if (tb >= t - 0.4 && tb <= t + 0.2) {
                lo = std::min(lo, num(b, "Curr"));
                hi = std::max(hi, num(b, "Curr"));
            }
        }
        if (!(hi - lo < 0.03)) {
            continue;
        }
        steady++;
        low_a = std::min(low_a, lo);
        high_a = std::max(high_a, hi);
        const double got[3] = {num(r, "MagX"), num(r, "MagY"), num(r, "MagZ")};
        for (int axis = 0; axis < 3; axis++) {
            // 3 mG, and 1 mG for the record's truncation to whole mG.
            EXPECT_NEAR(got[axis], want_xyz[axis], 4.0)
                << "axis " << axis << " at " << t << " s, " << lo << " A";
        }
    }
    EXPECT_GT(steady, 60u);
    // Uncompensated, the loads seen would move the field by 100 mG or more.
    EXPECT_GT(high_a - low_a, 0.8) << "the throttle steps must change the current";
}

TEST_F(CompassSim, NoneAndBadCompassLists)
{
    run_sim(12, "--compass none");
    EXPECT_NE(console.find("No Compass backends available"), std::string::npos) << console;
    std::string out;
    for (const char *bad : {"qmc9999", "lis3mdl@2:0x1c", "lis3mdl@0:0x80", "lis3mdl,lis3mdl"}) {
        EXPECT_EQ(host_tools::run(sim_command(1, std::string("--compass ") + bad, true), out), 2)
            << bad << "\n"
            << out;
    }
}

// Calibrations started from a ground station: progress on the link until
// a cancel, and on the tumbling turntable with hard iron on the first
// chip, both succeed with the offsets that iron needs. magcal_checks.py
// drives halvark-sim with the independent client, one line per check.
TEST(CompassCalSim, GroundStationCalibrationsReportAndFindTheHardIron)
{
    sim_scripts::expect_checks("tests/scenario/compass/magcal_checks.py");
}

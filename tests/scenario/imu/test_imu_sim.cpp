// halvark-sim with its simulated BMI270 and ICM-42688: what the inertial
// sensors print at start-up and log, against the chips' own drawn errors
// and the faults injected into them. Runs are kept short (30 s of
// simulated time) so the program stays quick under the sanitizers.

#include "sim/devices/TruthHistory.hpp"
#include "sim/devices/imu/Bmi270Model.hpp"
#include "sim/devices/imu/Icm42688Model.hpp"
#include "sim/world/VehicleFactory.hpp"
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

class ImuSim : public sim_log::SimLogFixture {
protected:
    static constexpr unsigned RUN_S = 30;

    // One run from a wiped state with logging while disarmed; extra holds
    // more options (faults, seed). The log is copied out as log.bin.
    void run_sim(const std::string &extra, const std::string &defaults = "")
    {
        run_for(RUN_S, extra, defaults);
    }
    // IMU rows of instance i from t0_s to t1_s.
    std::vector<Row> imu(int i, double t0_s, double t1_s)
    {
        std::vector<Row> out;
        for (const Row &r : records("IMU")) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (int(num(r, "I")) == i && t >= t0_s && t < t1_s) {
                out.push_back(r);
            }
        }
        return out;
    }
};

} // namespace

TEST_F(ImuSim, StartUpCalibratesTheGyrosToEachChipsBiasAndLogsAtTheLoopRate)
{
    run_sim("");
    EXPECT_NE(console.find("GCS text (severity 6): Beginning INS calibration. Do not move vehicle"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("BMI270 initialized after 1 retries"), std::string::npos);
    EXPECT_NE(console.find("Init Gyro*"), std::string::npos);
    EXPECT_EQ(console.find("did not converge"), std::string::npos);

    std::map<std::string, double> p = params();
    EXPECT_EQ(p["INS_GYR_ID"], 3670282.0);
    EXPECT_EQ(p["INS_ACC_ID"], 3670282.0);
    EXPECT_EQ(p["INS_GYR2_ID"], 3408146.0);
    EXPECT_EQ(p["INS_ACC2_ID"], 3408146.0);

    // The chips' biases as seed 1 draws them, into the board's axes.
    sim::NoActuators act;
    sim::World world(sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::ROVER), act);
    sim::TruthHistory history(world);
    struct FixedClock : sim::VirtualClockPort {
        uint64_t now_us() const override { return 0; }
        bool schedule_at_us(uint64_t, Callback, void *) override { return false; }
    } clock;
    const sim::Bmi270Model bmi(clock, history, 1);
    const sim::Icm42688Model icm(clock, history, 1);
    const sim::Vec3 bias[2] = {bmi.mount().chip_to_board(bmi.gyro_errors().bias),
                               icm.mount().chip_to_board(icm.gyro_errors().bias)};
    const char *const prefix[2] = {"INS_GYROFFS_", "INS_GYR2OFFS_"};
    for (int i = 0; i < 2; i++) {
        EXPECT_NEAR(p[std::string(prefix[i]) + "X"], bias[i].x, 8.7e-4) << i;
        EXPECT_NEAR(p[std::string(prefix[i]) + "Y"], bias[i].y, 8.7e-4) << i;
        EXPECT_NEAR(p[std::string(prefix[i]) + "Z"], bias[i].z, 8.7e-4) << i;
    }

    const struct {
        int instance;
        double rate_hz;
    } CHIPS[] = {{0, 1600.0}, {1, 1000.0}};
    for (const auto &c : CHIPS) {
        const std::vector<Row> rows = imu(c.instance, 10.0, 20.0);
        EXPECT_NEAR(double(rows.size()), 500.0, 2.0) << "50 Hz, instance " << c.instance;
        for (const Row &r : rows) {
            EXPECT_NEAR(num(r, "GHz"), c.rate_hz, 1.0);
            EXPECT_NEAR(num(r, "AHz"), c.rate_hz, 1.0);
            EXPECT_EQ(num(r, "GH"), 1.0);
            EXPECT_EQ(num(r, "AH"), 1.0);
            EXPECT_NEAR(num(r, "AccX"), 0.0, 0.2);
            EXPECT_NEAR(num(r, "AccY"), 0.0, 0.2);
            EXPECT_NEAR(num(r, "AccZ"), -9.81, 0.2);
            EXPECT_EQ(num(r, "EG"), 0.0);
        }
    }
    int vibe = 0;
    for (const Row &r : records("VIBE")) {
        const double t = num(r, "TimeUS") * 1e-6;
        vibe += (t >= 10.0 && t < 20.0 && int(num(r, "IMU")) == 0) ? 1 : 0;
    }
    EXPECT_NEAR(vibe, 100, 1) << "VIBE at 10 Hz";
}

TEST_F(ImuSim, TheSameSeedRepeatsTheRunAnotherChangesTheNoise)
{
    run_sim("--seed 5");
    const std::string first_console = console;
    const std::vector<Row> first = imu(0, 5.0, 6.0);
    run_sim("--seed 5");
    EXPECT_EQ(console, first_console);
    const std::vector<Row> again = imu(0, 5.0, 6.0);
    EXPECT_EQ(again, first);
    run_sim("--seed 6");
    const std::vector<Row> other = imu(0, 5.0, 6.0);
    ASSERT_EQ(other.size(), first.size());
    EXPECT_NE(other, first);
}

TEST_F(ImuSim, AStoppedBmi270HandsThePrimaryToTheIcm42688WithOneLateLoop)
{
    run_sim("--fault bmi270:stop@20");
    for (const Row &r : imu(0, 20.1, 30.0)) {
        EXPECT_EQ(num(r, "GH"), 0.0);
        EXPECT_EQ(num(r, "AH"), 0.0);
    }
    const std::vector<Row> icm = imu(1, 20.1, 29.0);
    EXPECT_NEAR(double(icm.size()), 445.0, 2.0) << "the loop runs on at 50 Hz";
    for (const Row &r : icm) {
        EXPECT_EQ(num(r, "GH"), 1.0);
        EXPECT_EQ(num(r, "AH"), 1.0);
    }
    // A third of a period plus a poll, at most, on top of the period.
    for (const Row &pm : records("PM")) {
        EXPECT_LE(num(pm, "MaxT"), 27000.0) << pm.at("TimeUS");
    }
}

TEST_F(ImuSim, ACorruptedFifoIsResetAndSamplesResume)
{
    for (const char *fault : {"--fault bmi270:fifo@20", "--fault icm42688:fifo@20"}) {
        run_sim(fault);
        for (int i = 0; i < 2; i++) {
            const std::vector<Row> rows = imu(i, 19.0, 29.0);
            EXPECT_NEAR(double(rows.size()), 500.0, 2.0) << fault;
            for (const Row &r : rows) {
                EXPECT_EQ(num(r, "GH"), 1.0) << fault << " " << r.at("TimeUS");
                EXPECT_EQ(num(r, "AH"), 1.0) << fault;
                EXPECT_EQ(num(r, "EG"), 0.0) << fault;
                EXPECT_EQ(num(r, "EA"), 0.0) << fault;
            }
        }
    }
}

TEST_F(ImuSim, ACorruptedRegisterIsLoggedAndMakesItsChipUnhealthy)
{
    run_sim("--fault icm42688:reg=0x4D:0x00@20");
    const std::vector<Row> ireg = records("IREG");
    ASSERT_EQ(ireg.size(), 1u);
    EXPECT_EQ(num(ireg[0], "DevID"), 3408146.0);
    EXPECT_EQ(num(ireg[0], "Bank"), 0.0);
    EXPECT_EQ(num(ireg[0], "Reg"), 77.0);
    EXPECT_EQ(num(ireg[0], "Val"), 0.0);
    for (const Row &r : imu(1, 20.1, 30.0)) {
        EXPECT_EQ(num(r, "EG"), 1.0);
        EXPECT_EQ(num(r, "EA"), 1.0);
        EXPECT_EQ(num(r, "GH"), 0.0);
        EXPECT_EQ(num(r, "AH"), 0.0);
    }
    for (const Row &r : imu(0, 20.1, 30.0)) {
        EXPECT_EQ(num(r, "GH"), 1.0);
        EXPECT_EQ(num(r, "EG"), 0.0);
    }
}

TEST_F(ImuSim, TheBatchSamplerAlternatesGyroAndAccelOfTheMaskedImu)
{
    run_sim("", "INS_LOG_BAT_MASK 1\n");
    const std::vector<Row> headers = records("ISBH");
    ASSERT_GE(headers.size(), 4u);
    for (size_t k = 0; k < headers.size(); k++) {
        const Row &h = headers[k];
        const bool gyro = k % 2 == 0; // the first batch is gyro 0
        EXPECT_EQ(num(h, "N"), double(k));
        EXPECT_EQ(num(h, "type"), gyro ? 1.0 : 0.0) << k;
        EXPECT_EQ(num(h, "instance"), 0.0);
        EXPECT_EQ(num(h, "mul"), gyro ? 938.0 : 208.0);
        EXPECT_EQ(num(h, "smp_cnt"), 1024.0);
        EXPECT_NEAR(num(h, "smp_rate"), 1600.0, 1.0);
    }
    std::map<int, std::vector<int>> seqnos;
    for (const Row &d : records("ISBD")) {
        seqnos[int(num(d, "N"))].push_back(int(num(d, "seqno")));
    }
    for (size_t k = 0; k + 1 < headers.size(); k++) {
        const std::vector<int> &s = seqnos[int(k)];
        ASSERT_EQ(s.size(), 32u) << "batch " << k;
        for (int i = 0; i < 32; i++) {
            EXPECT_EQ(s[size_t(i)], i);
        }
    }
}

TEST_F(ImuSim, ABatchIsAMultipleOf32AndAPushOfNoSamplesCountsAsOne)
{
    // 1000 samples are cut to 992; INS_LOG_BAT_LGCT 0 would never move the
    // read offset, and counts as 1.
    run_sim("",
            "INS_LOG_BAT_MASK 1\nINS_LOG_BAT_CNT 1000\nINS_LOG_BAT_LGCT 0\nINS_LOG_BAT_LGIN 0\n");
    const std::vector<Row> headers = records("ISBH");
    ASSERT_GE(headers.size(), 1u);
    EXPECT_EQ(num(headers[0], "smp_cnt"), 992.0);
    std::vector<int> first;
    for (const Row &d : records("ISBD")) {
        if (num(d, "N") == 0.0) {
            first.push_back(int(num(d, "seqno")));
        }
    }
    ASSERT_GE(first.size(), 100u) << "the read offset advances";
    for (size_t i = 0; i < first.size(); i++) {
        EXPECT_EQ(first[i], int(i));
    }
}

TEST_F(ImuSim, TheSensorsPaceTheLoopAtTheLoopRate)
{
    const struct {
        int rate_hz;
        double loops_per_10_s;
    } CASES[] = {{50, 500.0}, {400, 4000.0}};
    for (const auto &c : CASES) {
        run_sim("", "SCHED_LOOP_RATE " + std::to_string(c.rate_hz) + "\n");
        const std::vector<Row> pm = records("PM");
        ASSERT_GE(pm.size(), 2u) << c.rate_hz;
        // The first report covers start-up; the next ones whole 10 s.
        for (size_t k = 1; k < pm.size(); k++) {
            EXPECT_EQ(num(pm[k], "LR"), double(c.rate_hz));
            EXPECT_NEAR(num(pm[k], "NL"), c.loops_per_10_s, 2.0) << c.rate_hz;
        }
        EXPECT_NEAR(double(imu(0, 10.0, 20.0).size()), c.loops_per_10_s, 2.0) << c.rate_hz;
    }
}

TEST_F(ImuSim, FastSamplingRunsTheIcm42688AtFourKilohertz)
{
    // The ICM-42688 alone, so it is instance 0, at 4 x its base rate.
    run_sim("", "INS_ENABLE_MASK 2\nINS_GYRO_RATE 2\n");
    EXPECT_EQ(console.find("BMI270 initialized"), std::string::npos);
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["INS_GYR_ID"], 3408146.0);
    EXPECT_EQ(p["INS_GYR2_ID"], 0.0) << "no second gyro";
    const std::vector<Row> rows = imu(0, 10.0, 20.0);
    ASSERT_FALSE(rows.empty());
    for (const Row &r : rows) {
        // The measured rate, from FIFO reads spread by the loop's full task
        // table, settles within a tenth of a percent of the chip's.
        EXPECT_NEAR(num(r, "GHz"), 4000.0, 4.0);
        EXPECT_EQ(num(r, "GH"), 1.0);
    }
}

TEST_F(ImuSim, PreAndPostFilterRawLoggingWritesTwoGyroRecordsPerSample)
{
    // INS_RAW_LOG_OPT bits 1 (every gyro) and 3 (raw and filtered): GYR
    // for instances 0 and 1 raw, 2 and 3 filtered, each at its rate.
    run_sim("", "INS_RAW_LOG_OPT 10\n");
    std::map<int, int> per_instance;
    for (const Row &r : records("GYR")) {
        const double t = num(r, "TimeUS") * 1e-6;
        if (t >= 10.0 && t < 11.0) {
            per_instance[int(num(r, "I"))]++;
        }
    }
    EXPECT_NEAR(per_instance[0], 1600, 5);
    EXPECT_NEAR(per_instance[2], 1600, 5);
    EXPECT_NEAR(per_instance[1], 1000, 5);
    EXPECT_NEAR(per_instance[3], 1000, 5);
}

// An ICM-42670 in the ICM-42688's place on SPI2: the InvenSense driver
// tells it by WHO_AM_I (0x67), sets it up through its own register map and
// MREG banks, and it runs as instance 1 at 1.6 kHz with its device type
// (0x3A) in the ids.
TEST_F(ImuSim, AnIcm42670OnTheSecondBusRunsAtSixteenHundredHertz)
{
    run_sim("--imu2 icm42670");
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["INS_GYR_ID"], 3670282.0) << "the BMI270 stays instance 0";
    EXPECT_EQ(p["INS_GYR2_ID"], double(0x003A0112));
    EXPECT_EQ(p["INS_ACC2_ID"], double(0x003A0112));
    const std::vector<Row> rows = imu(1, 10.0, 20.0);
    EXPECT_NEAR(double(rows.size()), 500.0, 2.0);
    for (const Row &r : rows) {
        EXPECT_NEAR(num(r, "GHz"), 1600.0, 1.0);
        EXPECT_NEAR(num(r, "AHz"), 1600.0, 1.0);
        EXPECT_EQ(num(r, "GH"), 1.0);
        EXPECT_EQ(num(r, "AH"), 1.0);
        EXPECT_NEAR(num(r, "AccX"), 0.0, 0.2);
        EXPECT_NEAR(num(r, "AccY"), 0.0, 0.2);
        EXPECT_NEAR(num(r, "AccZ"), -9.81, 0.2);
        EXPECT_EQ(num(r, "EG"), 0.0);
        EXPECT_EQ(num(r, "EA"), 0.0);
    }
}

// An ICM-45686 in the ICM-42688's place: found by its own WHO_AM_I (0x72
// = 0xE9) when 0x75 names no chip, set up through its map and indirect
// registers, and never below 3.2 kHz (INS_GYRO_RATE 0 asks for 1.6 kHz);
// device type 0x3B.
TEST_F(ImuSim, AnIcm45686OnTheSecondBusRunsAtThirtyTwoHundredHertz)
{
    run_sim("--imu2 icm45686");
    std::map<std::string, double> p = params();
    EXPECT_EQ(p["INS_GYR2_ID"], double(0x003B0112));
    EXPECT_EQ(p["INS_ACC2_ID"], double(0x003B0112));
    const std::vector<Row> rows = imu(1, 10.0, 20.0);
    EXPECT_NEAR(double(rows.size()), 500.0, 2.0);
    for (const Row &r : rows) {
        // The measured rate settles within 0.2 % of the chip's.
        EXPECT_NEAR(num(r, "GHz"), 3200.0, 6.4);
        EXPECT_NEAR(num(r, "AHz"), 3200.0, 6.4);
        EXPECT_EQ(num(r, "GH"), 1.0);
        EXPECT_EQ(num(r, "AH"), 1.0);
        EXPECT_NEAR(num(r, "AccX"), 0.0, 0.2);
        EXPECT_NEAR(num(r, "AccY"), 0.0, 0.2);
        EXPECT_NEAR(num(r, "AccZ"), -9.81, 0.2);
        EXPECT_EQ(num(r, "EG"), 0.0);
    }
}

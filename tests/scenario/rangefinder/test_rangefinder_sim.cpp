// halvark-sim with its rangefinder models facing down from a set height
// over flat ground, then over a box the script puts under the rover: the
// firmware's RFND records against the scene's truth, the transitions the
// faults cause, the pre-arm texts of sensors that are missing and the
// detection texts; and a companion's DISTANCE_SENSOR messages feeding the
// MAVLink instance.

#include "tests/scenario/ScriptChecks.hpp"
#include "tests/scenario/SimLogFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sim_log::num;
using sim_log::Row;

// The sensor's height above the ground, and the box the script sets under
// it at BOX_AT_S.
constexpr double HEIGHT_M = 1.0;
constexpr double BOX_M = 0.4;
constexpr double BOX_AT_S = 8.0;
constexpr unsigned RUN_S = 14;

class RangefinderSim : public sim_log::SimLogFixture {
protected:
    // A script in the test's directory; returns its option.
    std::string script(const std::string &text)
    {
        const std::string path = dir + "/script.txt";
        std::ofstream(path) << text;
        return " --script '" + path + "'";
    }
    // RFND rows of instance i from t0_s to t1_s.
    std::vector<Row> rfnd(int i, double t0_s, double t1_s)
    {
        std::vector<Row> out;
        for (const Row &r : rfnd_rows) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (int(num(r, "Instance")) == i && t >= t0_s && t < t1_s) {
                out.push_back(r);
            }
        }
        return out;
    }
    // The first row of instance 0 at or after t0_s with status stat; -1 s
    // when none.
    double first_with_status(int stat, double t0_s)
    {
        for (const Row &r : rfnd_rows) {
            const double t = num(r, "TimeUS") * 1e-6;
            if (int(num(r, "Instance")) == 0 && t >= t0_s && int(num(r, "Stat")) == stat) {
                return t;
            }
        }
        return -1.0;
    }
    void load_rfnd() { rfnd_rows = records("RFND"); }
    std::vector<Row> rfnd_rows;
};

const char *const BOX_LINE = "8 box 0 0 4 4 0.4\n";

} // namespace

TEST_F(RangefinderSim, every_model_reads_the_ground_and_the_box_under_it)
{
    struct Case {
        const char *model;
        const char *defaults;
        const char *where;
        double resolution_m; // what the device sends, plus its transfer's ADC step
        int quality;
    };
    // SERIALn_BAUD codes: 115 is 115200, 9 9600, 4 4800.
    const Case cases[] = {
        {"tfmini", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 20\n", "serial1", 0.01, -1},
        {"tf02", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 19\n", "serial1", 0.01, -1},
        {"tf03", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 27\n", "serial1", 0.01, -1},
        {"lightware", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 8\n", "serial1", 0.01,
         100},
        {"maxsonar-lv", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 9\nRNGFND1_TYPE 13\n", "serial1", 0.0254,
         -1},
        {"nmea", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 4\nRNGFND1_TYPE 17\n", "serial1", 0.01, -1},
        {"gy-us42v2", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 9\nRNGFND1_TYPE 31\n", "serial1", 0.01, -1},
        {"lanbao", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 26\n", "serial1", 0.001, -1},
        {"teraranger", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 35\n", "serial1", 0.001,
         -1},
        {"usd1", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 11\n", "serial1", 0.01, -1},
        // Version 0 counts in 2.5 cm steps.
        {"usd1-v0", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 11\n", "serial1", 0.025,
         -1},
        {"leddarone", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 12\n", "serial1", 0.001,
         -1},
        {"leddarvu8", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 29\n", "serial1", 0.01,
         -1},
        {"wasp", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 18\n", "serial1", 0.01, -1},
        // Quality is the sounder's confidence; its mm are cut to whole cm.
        {"ping", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 23\n", "serial1", 0.01, 100},
        // I2C at the makers' addresses; the TFMini-Plus at 0x11, as the
        // BMM150 holds 0x10.
        {"maxsonar-i2cxl", "RNGFND1_TYPE 2\n", "i2c0", 0.01, -1},
        {"tfmini-plus", "RNGFND1_TYPE 25\nRNGFND1_ADDR 17\n", "i2c0,addr=17", 0.01, -1},
        // The TeraRanger needs ADDR: its factory address 0x31.
        {"teraranger-i2c", "RNGFND1_TYPE 14\nRNGFND1_ADDR 49\n", "i2c0", 0.01, -1},
        // The SF20 needs ADDR too: its factory address 0x66.
        {"sf20", "RNGFND1_TYPE 7\nRNGFND1_ADDR 102\n", "i2c0", 0.01, -1},
        {"sf20-legacy", "RNGFND1_TYPE 7\nRNGFND1_ADDR 102\n", "i2c0", 0.01, -1},
        // LidarLite at its fixed 0x62: found by its versions (3), or named.
        {"lidarlite-v2", "RNGFND1_TYPE 3\n", "i2c0", 0.01, -1},
        {"lidarlite-v3", "RNGFND1_TYPE 3\n", "i2c0", 0.01, -1},
        {"lidarlite-v3", "RNGFND1_TYPE 15\n", "i2c0", 0.01, -1},
        {"lidarlite-v3hp", "RNGFND1_TYPE 21\n", "i2c0", 0.01, -1},
        // Both time-of-flight chips answer TYPE 16 at 41 (0x29).
        {"vl53l0x", "RNGFND1_TYPE 16\nRNGFND1_ADDR 41\n", "i2c0", 0.001, -1},
        {"vl53l1x", "RNGFND1_TYPE 16\nRNGFND1_ADDR 41\n", "i2c0", 0.001, -1},
        // CAN nodes, each on its driver's protocol of the first CAN port.
        {"usd1-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 7\nRNGFND1_TYPE 33\n", "can", 0.01, -1},
        {"benewake-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 11\nRNGFND1_TYPE 34\n", "can", 0.01, -1},
        {"h30-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 11\nRNGFND1_TYPE 34\n", "can", 0.01, -1},
        {"tofsense-p-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 13\nRNGFND1_TYPE 38\n", "can", 0.001,
         -1},
        {"nra24-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 14\nRNGFND1_TYPE 39\n", "can", 0.01, -1},
        // GPIO 54 and 55 are servo outputs 5 and 6, given to the sensor.
        {"pwm", "RNGFND1_TYPE 5\nRNGFND1_PIN 54\nSERVO5_FUNCTION -1\n", "pin=54", 0.001, -1},
        {"hcsr04",
         "RNGFND1_TYPE 30\nRNGFND1_PIN 54\nRNGFND1_STOP_PIN 55\nSERVO5_FUNCTION -1\n"
         "SERVO6_FUNCTION -1\n",
         "pins=54:55", 0.001, -1},
        // 12-bit ADC over 3.3 V: 0.8 mV a step, 2.4 mm at 3 m/V.
        {"analog", "RNGFND1_TYPE 1\nRNGFND1_PIN 11\nRNGFND1_SCALING 3\n", "pin=11", 0.0025, -1},
        {"analog-inverted",
         "RNGFND1_TYPE 1\nRNGFND1_PIN 12\nRNGFND1_SCALING 1\nRNGFND1_OFFSET 3\n"
         "RNGFND1_FUNCTION 1\n",
         "pin=12", 0.001, -1},
        // dd = d^2 dV: under 1 mm at 1 m.
        {"analog-hyperbolic",
         "RNGFND1_TYPE 1\nRNGFND1_PIN 11\nRNGFND1_SCALING 1\nRNGFND1_OFFSET 0.4\n"
         "RNGFND1_FUNCTION 2\n",
         "pin=11", 0.001, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const std::string model = c.model;
        run_for(RUN_S,
                "--rangefinder " + model + "@" + c.where + ",height=1.0 --fault " + model +
                    ":noise=0" + script(BOX_LINE),
                std::string("RNGFND1_ORIENT 25\n") + c.defaults);
        load_rfnd();
        const double tol_m = c.resolution_m + 0.01; // and RFND's whole centimetres
        // NMEA sounders report once a second.
        const double settle_s = model == "nmea" ? 1.5 : 0.2;
        const std::vector<Row> flat = rfnd(0, 5.0, BOX_AT_S - 0.1);
        const std::vector<Row> box = rfnd(0, BOX_AT_S + settle_s, RUN_S - 0.5);
        ASSERT_GT(flat.size(), 50u);
        ASSERT_GT(box.size(), 50u);
        for (const Row &r : flat) {
            EXPECT_NEAR(num(r, "Dist"), HEIGHT_M, tol_m) << num(r, "TimeUS");
            EXPECT_EQ(num(r, "Stat"), 4.0);
            EXPECT_EQ(num(r, "Orient"), 25.0);
            EXPECT_EQ(num(r, "Quality"), double(c.quality));
        }
        for (const Row &r : box) {
            EXPECT_NEAR(num(r, "Dist"), HEIGHT_M - BOX_M, tol_m) << num(r, "TimeUS");
            EXPECT_EQ(num(r, "Stat"), 4.0);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, default_noise_spreads_as_the_model_states)
{
    // TFmini: 6 cm (1 sigma) at 100 Hz, two frames averaged per 50 Hz
    // update: 6 / sqrt(2) cm per record, plus the 1 cm steps.
    run_for(RUN_S, "--rangefinder tfmini@serial1,height=1.0",
            "RNGFND1_ORIENT 25\nSERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 20\n");
    load_rfnd();
    const std::vector<Row> rows = rfnd(0, 4.0, RUN_S - 0.5);
    ASSERT_GT(rows.size(), 300u);
    double sum = 0.0, sum2 = 0.0;
    for (const Row &r : rows) {
        sum += num(r, "Dist");
        sum2 += num(r, "Dist") * num(r, "Dist");
    }
    const double n = double(rows.size());
    const double mean = sum / n;
    const double sd = std::sqrt(sum2 / n - mean * mean);
    const double sigma = 0.06 / std::sqrt(2.0);
    // Truncation to whole cm lowers the mean by half a centimetre.
    EXPECT_NEAR(mean, HEIGHT_M - 0.005, 3.0 * sigma / std::sqrt(n) + 0.005);
    EXPECT_GT(sd, sigma * 0.8);
    EXPECT_LT(sd, sigma * 1.2 + 0.005);
}

TEST_F(RangefinderSim, each_model_at_its_stated_noise_reads_within_three_sigma)
{
    struct Case {
        const char *model;
        const char *defaults;
        const char *where;
        double sigma_m;      // the device's typical accuracy, 1 sigma
        double resolution_m; // the step of the values it sends
        double period_s;     // between measurements
    };
    const Case cases[] = {
        {"gy-us42v2", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 9\nRNGFND1_TYPE 31\n", "serial1", 0.01,
         0.01, 0.066},
        {"lanbao", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 26\n", "serial1", 0.02,
         0.001, 0.01},
        {"teraranger", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 35\n", "serial1", 0.04,
         0.001, 0.01},
        {"usd1", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 11\n", "serial1", 0.04, 0.01,
         0.01},
        {"usd1-v0", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 11\n", "serial1", 0.04,
         0.025, 0.01},
        {"leddarone", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 12\n", "serial1", 0.05,
         0.001, 0.01},
        {"leddarvu8", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 29\n", "serial1", 0.05,
         0.01, 0.01},
        {"wasp", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 18\n", "serial1", 0.01, 0.01,
         0.05},
        {"ping", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 23\n", "serial1", 0.005, 0.001,
         0.05},
        {"sf20", "RNGFND1_TYPE 7\nRNGFND1_ADDR 102\n", "i2c0", 0.1, 0.01, 0.02},
        {"sf20-legacy", "RNGFND1_TYPE 7\nRNGFND1_ADDR 102\n", "i2c0", 0.1, 0.01, 0.02},
        {"lidarlite-v3hp", "RNGFND1_TYPE 21\n", "i2c0", 0.025, 0.01, 0.02},
        {"vl53l0x", "RNGFND1_TYPE 16\nRNGFND1_ADDR 41\n", "i2c0", 0.03, 0.001, 0.033},
        {"vl53l1x", "RNGFND1_TYPE 16\nRNGFND1_ADDR 41\n", "i2c0", 0.01, 0.001, 0.05},
        {"usd1-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 7\nRNGFND1_TYPE 33\n", "can", 0.04, 0.01,
         0.01},
        {"benewake-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 11\nRNGFND1_TYPE 34\n", "can", 0.06,
         0.01, 0.01},
        {"h30-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 11\nRNGFND1_TYPE 34\n", "can", 0.05, 0.01,
         0.02},
        {"tofsense-p-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 13\nRNGFND1_TYPE 38\n", "can", 0.01,
         0.001, 0.033},
        {"nra24-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 14\nRNGFND1_TYPE 39\n", "can", 0.05, 0.01,
         0.02},
        {"pwm", "RNGFND1_TYPE 5\nRNGFND1_PIN 54\nSERVO5_FUNCTION -1\n", "pin=54", 0.025, 0.001,
         0.02},
        // A ping every 67 ms at most.
        {"hcsr04",
         "RNGFND1_TYPE 30\nRNGFND1_PIN 54\nRNGFND1_STOP_PIN 55\nSERVO5_FUNCTION -1\n"
         "SERVO6_FUNCTION -1\n",
         "pins=54:55", 0.003, 0.001, 0.067},
    };
    constexpr double T0_S = 4.0;
    constexpr double T1_S = RUN_S - 0.5;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const std::string model = c.model;
        run_for(RUN_S, "--rangefinder " + model + "@" + c.where + ",height=1.0",
                std::string("RNGFND1_ORIENT 25\n") + c.defaults);
        load_rfnd();
        const std::vector<Row> rows = rfnd(0, T0_S, T1_S);
        ASSERT_GT(rows.size(), 300u);
        // Independent measurements in the window: one a device period, or
        // one a 20 ms update when the driver takes only the latest.
        const double n = (T1_S - T0_S) / std::fmax(c.period_s, 0.02);
        // RFND keeps whole centimetres: the truth as recorded is half a
        // centimetre low on average.
        const double truth_m = HEIGHT_M - 0.005;
        const double step_m = c.resolution_m / 2.0 + 0.005;
        double sum = 0.0, sum2 = 0.0;
        for (const Row &r : rows) {
            const double d = num(r, "Dist");
            EXPECT_EQ(num(r, "Stat"), 4.0) << num(r, "TimeUS");
            // Beyond 5 sigma is a fault, not noise (under one in a million).
            EXPECT_NEAR(d, truth_m, 5.0 * c.sigma_m + step_m) << num(r, "TimeUS");
            sum += d;
            sum2 += d * d;
        }
        const double k = double(rows.size());
        const double mean = sum / k;
        const double sd = std::sqrt(std::fmax(sum2 / k - mean * mean, 0.0));
        // The mean within three standard errors; the spread no more than
        // the model's sigma plus three standard errors of a spread (an
        // averaging driver narrows it), plus the steps.
        EXPECT_NEAR(mean, truth_m, 3.0 * c.sigma_m / std::sqrt(n) + step_m);
        EXPECT_LE(sd, c.sigma_m * (1.0 + 3.0 / std::sqrt(2.0 * n)) + step_m);
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, far_near_and_stop_move_the_status_and_the_prearm_text)
{
    // Past the periodic pre-arm report (every 30 s from the first, at
    // start-up) that follows the stop.
    run_for(38,
            "--rangefinder tfmini@serial1,height=1.0 --fault tfmini:noise=0 "
            "--fault tfmini:far@6+1 --fault tfmini:near@8+1 --fault tfmini:stop@10",
            "RNGFND1_ORIENT 25\nSERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 20\n");
    load_rfnd();
    // TFmini frames every 10 ms, the front end every 20 ms.
    const double high = first_with_status(3, 5.9);
    ASSERT_GT(high, 0.0);
    EXPECT_NEAR(high, 6.0, 0.01 + 0.02 + 0.02);
    const double back = first_with_status(4, high);
    EXPECT_NEAR(back, 7.0, 0.05);
    const double low = first_with_status(2, 7.5);
    EXPECT_NEAR(low, 8.0, 0.05);
    EXPECT_NEAR(first_with_status(4, low), 9.0, 0.05);
    // Silence: no data once the 200 ms read timeout has passed.
    const double none = first_with_status(1, 9.5);
    EXPECT_GT(none, 10.2 - 0.03);
    EXPECT_LT(none, 10.2 + 0.05);
    for (const Row &r : rfnd(0, none, 38)) {
        EXPECT_EQ(num(r, "Stat"), 1.0);
    }
    EXPECT_NE(console.find("PreArm: Rangefinder 1: No Data"), std::string::npos) << console;
}

TEST_F(RangefinderSim, each_protocol_reports_beyond_and_below_its_reach)
{
    struct Case {
        const char *model;
        const char *defaults;
        const char *where;
        double lag_s; // the device's period, the transport and one 20 ms update
    };
    // MIN_CM at each device's own minimum: "near" reads half of it.
    const Case cases[] = {
        // Two 20 ms cycles: the jump filter waits for a confirming reading.
        {"lidarlite-v3hp", "RNGFND1_TYPE 21\n", "i2c0", 0.02 + 0.02 + 0.02},
        // 66 ms frames, 7 bytes at 9600 baud.
        {"gy-us42v2", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 9\nRNGFND1_TYPE 31\n", "serial1",
         0.066 + 0.008 + 0.02},
        {"usd1", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 11\nRNGFND1_MIN_CM 50\n",
         "serial1", 0.01 + 0.001 + 0.02},
        {"teraranger", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 35\nRNGFND1_MIN_CM 50\n",
         "serial1", 0.01 + 0.001 + 0.02},
        // Polled: the next request leaves after an update's reply.
        {"leddarvu8", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 29\n", "serial1",
         0.01 + 0.02 + 0.02},
        // The sounder pings every 50 ms.
        {"ping", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 23\nRNGFND1_MIN_CM 50\n",
         "serial1", 0.05 + 0.001 + 0.02},
        // CAN: the hub thread hands each frame on within 5 ms.
        {"usd1-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 7\nRNGFND1_TYPE 33\nRNGFND1_MIN_CM 50\n",
         "can", 0.01 + 0.005 + 0.02},
        {"benewake-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 11\nRNGFND1_TYPE 34\n", "can",
         0.01 + 0.005 + 0.02},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const std::string model = c.model;
        run_for(12,
                "--rangefinder " + model + "@" + c.where + ",height=1.0 --fault " + model +
                    ":noise=0 --fault " + model + ":far@6+1 --fault " + model + ":near@8+1",
                std::string("RNGFND1_ORIENT 25\n") + c.defaults);
        load_rfnd();
        EXPECT_EQ(first_with_status(3, 5.0), first_with_status(3, 6.0)) << "high before the fault";
        const double high = first_with_status(3, 6.0);
        ASSERT_GT(high, 0.0);
        EXPECT_LT(high, 6.0 + c.lag_s + 0.001);
        const double back = first_with_status(4, high);
        ASSERT_GT(back, 0.0);
        EXPECT_LT(back, 7.0 + c.lag_s + 0.001);
        const double low = first_with_status(2, back);
        ASSERT_GT(low, 7.999);
        EXPECT_LT(low, 8.0 + c.lag_s + 0.001);
        EXPECT_GT(first_with_status(4, low), 9.0 - 0.001);
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, a_stopped_sensor_reads_no_data_after_its_drivers_hold)
{
    struct Case {
        const char *model;
        const char *defaults;
        const char *where;
        double hold_s; // how long the driver keeps its last reading
    };
    const Case cases[] = {
        // One 20 Hz measurement period plus one update.
        {"wasp", "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nRNGFND1_TYPE 18\n", "serial1", 0.05 + 0.02},
        {"vl53l0x", "RNGFND1_TYPE 16\nRNGFND1_ADDR 41\n", "i2c0", 0.033 + 0.02},
        // A chip that stops answering fails the next transfer.
        {"lidarlite-v3hp", "RNGFND1_TYPE 21\n", "i2c0", 0.02},
        {"usd1-can", "CAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 7\nRNGFND1_TYPE 33\n", "can", 0.2},
        // No echo for a second after the last ping's (up to one 67 ms
        // interval late): distance 0 as well.
        {"hcsr04",
         "RNGFND1_TYPE 30\nRNGFND1_PIN 54\nRNGFND1_STOP_PIN 55\nSERVO5_FUNCTION -1\n"
         "SERVO6_FUNCTION -1\n",
         "pins=54:55", 1.0 + 0.067},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.model);
        const std::string model = c.model;
        run_for(11,
                "--rangefinder " + model + "@" + c.where + ",height=1.0 --fault " + model +
                    ":noise=0 --fault " + model + ":stop@8",
                std::string("RNGFND1_ORIENT 25\n") + c.defaults);
        load_rfnd();
        const std::vector<Row> before = rfnd(0, 5.0, 8.0);
        ASSERT_FALSE(before.empty());
        for (const Row &r : before) {
            EXPECT_EQ(num(r, "Stat"), 4.0) << num(r, "TimeUS");
        }
        const double none = first_with_status(1, 8.0);
        ASSERT_GT(none, 8.0);
        // Plus one update to notice and one to record.
        EXPECT_LT(none, 8.0 + c.hold_s + 0.02 + 0.02);
        for (const Row &r : rfnd(0, none, 11)) {
            EXPECT_EQ(num(r, "Stat"), 1.0) << num(r, "TimeUS");
        }
        if (model == "hcsr04") {
            EXPECT_EQ(num(rfnd(0, none, 11).back(), "Dist"), 0.0);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, nra24_without_status_frames_reads_not_connected_once_silent)
{
    struct Case {
        const char *status;
        int stat_after_stop;
    };
    // Targets stop at 8 s; 200 ms later the radar has no data, or is not
    // there at all when no status frame says it is alive.
    const Case cases[] = {{"1", 1}, {"0", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        run_for(12,
                std::string("--rangefinder nra24-can@can,height=1.0,status=") + c.status +
                    " --fault nra24-can:noise=0 --fault nra24-can:noecho@8",
                "RNGFND1_ORIENT 25\nCAN_P1_DRIVER 1\nCAN_D1_PROTOCOL 14\nRNGFND1_TYPE 39\n");
        load_rfnd();
        const std::vector<Row> before = rfnd(0, 5.0, 7.9);
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(num(before.back(), "Stat"), 4.0);
        const std::vector<Row> after = rfnd(0, 8.0 + 0.2 + 0.05, 11.5);
        ASSERT_FALSE(after.empty());
        for (const Row &r : after) {
            EXPECT_EQ(num(r, "Stat"), double(c.stat_after_stop)) << num(r, "TimeUS");
        }
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, missing_sensors_name_their_instance_at_prearm)
{
    // TYPE 20 without a rangefinder port, on instances 1 and 10.
    run_for(8, "", "RNGFND1_TYPE 20\nRNGFNDA_TYPE 20\n");
    EXPECT_NE(console.find("PreArm: Rangefinder 1: Not Detected"), std::string::npos) << console;
    TearDown();
    SetUp();
    run_for(8, "", "RNGFNDA_TYPE 20\n");
    EXPECT_NE(console.find("PreArm: Rangefinder A: Not Detected"), std::string::npos) << console;
}

TEST_F(RangefinderSim, tfmini_plus_firmware_before_2_0_3_is_refused)
{
    struct Case {
        const char *fw;
        const char *text;
        bool detected;
    };
    const Case cases[] = {
        {"2.0.2", "GCS text (severity 3): TFMini: FW ver 2.0.2 (need>=2.0.3)", false},
        {"2.0.3", "TFMiniPlus: found fw version 2.0.3", true},
    };
    for (const Case &c : cases) {
        run_for(8, std::string("--rangefinder tfmini-plus@i2c0,addr=17,fw=") + c.fw,
                "RNGFND1_TYPE 25\nRNGFND1_ADDR 17\n");
        EXPECT_NE(console.find(c.text), std::string::npos) << c.fw << "\n" << console;
        EXPECT_EQ(console.find("PreArm: Rangefinder 1: Not Detected") == std::string::npos,
                  c.detected)
            << c.fw;
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, i2c_chips_say_what_they_found)
{
    struct Case {
        const char *model;
        const char *defaults;
        const char *text;
    };
    const Case cases[] = {
        {"sf20", "RNGFND1_TYPE 7\nRNGFND1_ADDR 102\n", "Found SF20 native Lidar"},
        {"sf20-legacy", "RNGFND1_TYPE 7\nRNGFND1_ADDR 102\n", "Found SF20 legacy Lidar"},
        // One TYPE for both time-of-flight chips: the older is tried first.
        {"vl53l0x", "RNGFND1_TYPE 16\nRNGFND1_ADDR 41\n", "Detected VL53L0X on bus 0x0"},
        {"vl53l1x", "RNGFND1_TYPE 16\nRNGFND1_ADDR 41\n", "Detected VL53L1X on bus 0x0"},
    };
    for (const Case &c : cases) {
        run_for(8, std::string("--rangefinder ") + c.model + "@i2c0", c.defaults);
        EXPECT_NE(console.find(c.text), std::string::npos) << c.model << "\n" << console;
        EXPECT_EQ(console.find("PreArm: Rangefinder 1: Not Detected"), std::string::npos)
            << c.model;
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, pulse_sensors_name_their_pin_at_prearm)
{
    struct Case {
        const char *defaults;
        const char *text;
    };
    const Case cases[] = {
        {"RNGFND1_TYPE 5\n", "PreArm: RNGFND1_PIN not set"},
        // Pin 54 is servo output 5's pad, still an output.
        {"RNGFND1_TYPE 5\nRNGFND1_PIN 54\n", "PreArm: RNGFND1_PIN=54, set SERVO5_FUNCTION=-1"},
    };
    for (const Case &c : cases) {
        run_for(8, "", c.defaults);
        EXPECT_NE(console.find(c.text), std::string::npos) << c.text << "\n" << console;
        TearDown();
        SetUp();
    }
}

TEST_F(RangefinderSim, two_serial_rangefinders_take_the_ports_in_instance_order)
{
    run_for(8,
            "--rangefinder tfmini@serial1,height=1.0 --rangefinder tf02@serial2,height=2.0 "
            "--fault tfmini:noise=0 --fault tf02:noise=0",
            "SERIAL1_PROTOCOL 9\nSERIAL1_BAUD 115\nSERIAL2_PROTOCOL 9\nSERIAL2_BAUD 115\n"
            "RNGFND3_TYPE 19\nRNGFND1_TYPE 20\nRNGFND1_ORIENT 25\nRNGFND3_ORIENT 25\n");
    load_rfnd();
    const std::vector<Row> first = rfnd(0, 5.0, 7.5);
    const std::vector<Row> third = rfnd(2, 5.0, 7.5);
    ASSERT_GT(first.size(), 50u);
    ASSERT_GT(third.size(), 50u);
    EXPECT_NEAR(num(first.back(), "Dist"), 1.0, 0.02);
    EXPECT_NEAR(num(third.back(), "Dist"), 2.0, 0.02);
    EXPECT_EQ(num(third.back(), "Stat"), 4.0);
}

TEST_F(RangefinderSim, a_wrong_line_rate_reads_nothing)
{
    // The TFmini at its factory 115200 against a port set to 57600.
    run_for(8, "--rangefinder tfmini@serial1,height=1.0",
            "RNGFND1_ORIENT 25\nSERIAL1_PROTOCOL 9\nSERIAL1_BAUD 57\nRNGFND1_TYPE 20\n");
    load_rfnd();
    const std::vector<Row> rows = rfnd(0, 4.0, 7.5);
    ASSERT_GT(rows.size(), 50u);
    for (const Row &r : rows) {
        EXPECT_EQ(num(r, "Stat"), 1.0);
    }
}

// A companion computer's DISTANCE_SENSOR on the ground station's link,
// judged in the RFND records: companion_checks.py holds the phases.
TEST(RangefinderCompanion, distance_sensor_messages_feed_the_mavlink_instance)
{
    sim_scripts::expect_checks("tests/scenario/rangefinder/companion_checks.py");
}

// The link's own DISTANCE_SENSOR and RANGEFINDER messages against the
// scene under two rangefinders: distance_sensor_out_checks.py holds the
// checks.
TEST(RangefinderLink, distance_sensor_messages_carry_each_sensors_reading)
{
    sim_scripts::expect_checks("tests/scenario/rangefinder/distance_sensor_out_checks.py");
}

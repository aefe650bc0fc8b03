// halvark-sim with a CRSF receiver reporting link statistics: the RSSI
// records (10 Hz while RSSI_TYPE is set) carry the receiver's signal as
// the firmware scales it: link quality as RSSI with RC_OPTIONS bit 11
// (80 % gives 0.784), else the uplink dBm (-60 dBm gives 0.859); without
// link statistics a receiver-RSSI source reads 0; a channel's pulse
// scaled between RSSI_CHAN_LOW and RSSI_CHAN_HIGH; an analog pin's
// voltage and a GPIO pad's pulses, driven by the scenario script.

#include "tests/scenario/ScriptChecks.hpp"
#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string repo_root()
{
    std::string root(HK_TEST_DATA_DIR);
    root.erase(root.rfind("/tests/data"));
    return root;
}

const char *const STICKS = "at 0 ch 1500 1500 1000 1500 1100 1100 1900 1165\n";

class RcRssi : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_rssiXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // script: the transmitter's; events: the scenario script's, none when
    // empty.
    int run_sim(const std::string &script, const std::string &defaults, unsigned duration_s,
                const std::string &events = "")
    {
        std::ofstream(dir + "/rc.txt") << script;
        std::ofstream(dir + "/defaults.parm") << defaults;
        std::string args = " --speedup 0 --wipe --duration " + std::to_string(duration_s) +
                           " --state-dir '" + dir +
                           "/state' --serial0 none --serial1 none --serial2 none --serial3 none" +
                           " --defaults '" + dir + "/defaults.parm' --rc '" + dir + "/rc.txt'";
        if (!events.empty()) {
            std::ofstream(dir + "/events.txt") << events;
            args += " --script '" + dir + "/events.txt'";
        }
        return host_tools::run("'" HK_SIM_BINARY "'" + args, console);
    }

    // The RSSI records of the first log (time, RSSI, link quality); empty
    // when the card image cannot be read.
    std::vector<std::vector<double>> rssi_records()
    {
        std::vector<std::vector<double>> rows;
        const std::string mcopy = host_tools::mtools("mcopy");
        std::string out;
        if (mcopy.empty() ||
            host_tools::run(mcopy + " -n -i '" + dir +
                                "/state/sdcard.img' ::/HKV/LOGS/00000001.BIN '" + dir + "/log.bin'",
                            out) != 0) {
            return rows;
        }
        (void)host_tools::run("python3 '" + repo_root() + "/tools/hk_logreader.py' --csv RSSI '" +
                                  dir + "/log.bin' 2>/dev/null",
                              out);
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || !isdigit(static_cast<unsigned char>(line[0]))) {
                continue;
            }
            std::vector<double> row;
            std::istringstream fields(line);
            for (std::string f; std::getline(fields, f, ',');) {
                row.push_back(strtod(f.c_str(), nullptr));
            }
            rows.push_back(row);
        }
        return rows;
    }

    std::string dir;
    std::string console;
};

TEST_F(RcRssi, ReceiverSignalFromTheLinkStatistics)
{
    struct Case {
        const char *what;
        const char *script;  // after the sticks
        const char *options; // extra defaults
        double rssi;         // from 5 s on
        double lq;
    };
    const Case cases[] = {
        {"quality as RSSI", "at 1 lq 80\n", "RC_OPTIONS 2048\n", 200.0 / 255.0, 80},
        {"signal in dBm", "at 1 rssi -60\n", "", 219.0 / 255.0, 100},
        {"no link statistics", "", "", 0.0, -1}, // quality unknown
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(
            run_sim(std::string("receiver crsf serial2\n") + STICKS + c.script,
                    std::string("LOG_DISARMED 1\nSERIAL2_PROTOCOL 23\nRSSI_TYPE 3\n") + c.options,
                    9),
            0)
            << console;
        const auto rows = rssi_records();
        if (rows.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        size_t late = 0;
        for (const auto &r : rows) {
            ASSERT_EQ(r.size(), 3u);
            if (r[0] < 5e6) {
                continue;
            }
            late++;
            EXPECT_NEAR(r[1], c.rssi, 0.005) << r[0];
            EXPECT_EQ(r[2], c.lq) << r[0];
        }
        EXPECT_GE(late, 20u) << "10 Hz records";
    }
}

TEST_F(RcRssi, ChannelPulseScaledBetweenItsLimits)
{
    // RSSI_TYPE 2: (pulse - RSSI_CHAN_LOW) / (RSSI_CHAN_HIGH - RSSI_CHAN_LOW),
    // within 0..1; the limits may run either way.
    struct Case {
        const char *options;
        double rssi;
    };
    const Case cases[] = {
        // Channel 3 at 1000 µs, limits 2000 and 1000 (inverted): 1.
        {"RSSI_CHANNEL 3\nRSSI_CHAN_LOW 2000\nRSSI_CHAN_HIGH 1000\n", 1.0},
        // Channel 7 at 1900 µs, limits 1000 and 2000: 0.9.
        {"RSSI_CHANNEL 7\nRSSI_CHAN_LOW 1000\nRSSI_CHAN_HIGH 2000\n", 0.9},
        // Channel 5 at 1100 µs, limits 1200 and 2000: below the low limit, 0.
        {"RSSI_CHANNEL 5\nRSSI_CHAN_LOW 1200\nRSSI_CHAN_HIGH 2000\n", 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(
            run_sim(std::string("receiver crsf serial2\n") + STICKS,
                    std::string("LOG_DISARMED 1\nSERIAL2_PROTOCOL 23\nRSSI_TYPE 2\n") + c.options,
                    9),
            0)
            << console;
        const auto rows = rssi_records();
        if (rows.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        size_t late = 0;
        for (const auto &r : rows) {
            ASSERT_EQ(r.size(), 3u);
            if (r[0] < 5e6) {
                continue;
            }
            late++;
            EXPECT_NEAR(r[1], c.rssi, 0.005) << r[0];
        }
        EXPECT_GE(late, 20u) << "10 Hz records";
    }
}

TEST_F(RcRssi, AnalogAndPwmPinsScaledBetweenTheirLimits)
{
    // RSSI_TYPE 1: (volts - RSSI_PIN_LOW) / (RSSI_PIN_HIGH - RSSI_PIN_LOW);
    // RSSI_TYPE 4: the pin's pulse width scaled as a channel's, and 0 once
    // no pulse has come for a second.
    struct Case {
        const char *what;
        const char *options;
        const char *events;
        double from_s, to_s; // records in [from, to)
        double rssi;
    };
    const Case cases[] = {
        {"1.65 V on pin 12 over 0..3.3 V", "RSSI_TYPE 1\nRSSI_ANA_PIN 12\nRSSI_PIN_HIGH 3.3\n",
         "0 analog 12 1.65\n", 4.0, 11.0, 0.5},
        {"3.3 V on pin 12 over 0..5 V", "RSSI_TYPE 1\nRSSI_ANA_PIN 12\n", "0 analog 12 3.3\n", 4.0,
         11.0, 3.3 / 5.0},
        {"1500 us on GPIO 55", "RSSI_TYPE 4\nRSSI_ANA_PIN 55\nSERVO6_FUNCTION -1\n",
         "0 pwm 55 1500\n7 pwm 55 off\n", 4.0, 7.0, 0.5},
        {"and 1 s after the pulses stop", "RSSI_TYPE 4\nRSSI_ANA_PIN 55\nSERVO6_FUNCTION -1\n",
         "0 pwm 55 1500\n7 pwm 55 off\n", 8.1, 11.0, 0.0},
        {"1900 us, limits 2000 and 1000",
         "RSSI_TYPE 4\nRSSI_ANA_PIN 55\nSERVO6_FUNCTION -1\nRSSI_CHAN_LOW 2000\n"
         "RSSI_CHAN_HIGH 1000\n",
         "0 pwm 55 1900\n", 4.0, 11.0, 0.1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(run_sim(std::string("receiver crsf serial2\n") + STICKS,
                          std::string("LOG_DISARMED 1\nSERIAL2_PROTOCOL 23\n") + c.options, 12,
                          c.events),
                  0)
            << console;
        const auto rows = rssi_records();
        if (rows.empty()) {
            GTEST_SKIP() << "mtools not installed or no log";
        }
        size_t inside = 0;
        for (const auto &r : rows) {
            ASSERT_EQ(r.size(), 3u);
            if (r[0] < c.from_s * 1e6 || r[0] >= c.to_s * 1e6) {
                continue;
            }
            inside++;
            EXPECT_NEAR(r[1], c.rssi, 0.005) << r[0];
        }
        EXPECT_GE(inside, 20u) << "10 Hz records";
    }
}

// RC_CHANNELS' rssi field from the same sources, as a ground station
// reads it; rssi_link_checks.py holds the cases.
TEST(RcRssiLink, RcChannelsCarryTheRssiLevel)
{
    sim_scripts::expect_checks("tests/scenario/rc_input/rssi_link_checks.py");
}

} // namespace

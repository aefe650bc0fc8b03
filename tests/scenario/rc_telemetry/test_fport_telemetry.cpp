// halvark-sim with an FPort or FPort2 receiver on a serial port: its sticks
// arm and drive the rover, its data polls are answered with passthrough
// packets that decode (by the field layouts, written here from the packet
// format) to the simulated world's truth, and its transmitter's MAVlite
// requests go up as uplink primitives and are answered down the same
// replies, each packet twice. Spoiled, cut and lost polls and uplink
// packets cost neither the RC link nor the telemetry.

#include "tests/scenario/rc_telemetry/FrskyFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using frsky_scenario::BATTERY;
using frsky_scenario::FrskyTelemetry;
using frsky_scenario::join_texts;
using frsky_scenario::Row;
using frsky_scenario::Text;

// A circle of 500 m around home: present and enabled, never breached here.
const char *const FENCE = "FENCE_ENABLE 1\nFENCE_TYPE 2\nFENCE_RADIUS 500\n";

const char *const FPORT_PORT = "SERIAL2_PROTOCOL 23\nSERIAL2_OPTIONS 4\n"
                               "BRD_SAFETY_DEFLT 0\nMODE1 0\n";

struct Truth {
    double t_s, speed_m_s, roll_deg, pitch_deg, yaw_deg;
};

std::vector<Truth> read_truth(const std::string &path)
{
    std::vector<Truth> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<double> f;
        std::istringstream cells(line);
        for (std::string c; std::getline(cells, c, ',');) {
            f.push_back(strtod(c.c_str(), nullptr));
        }
        if (f.size() >= 13) {
            out.push_back({f[0], std::hypot(f[7], f[8]), f[10], f[11], f[12]});
        }
    }
    return out;
}

const Truth *truth_at(const std::vector<Truth> &rows, double t_s)
{
    for (const Truth &r : rows) {
        if (r.t_s >= t_s) {
            return &r;
        }
    }
    return nullptr;
}

double angle_apart(double a_deg, double b_deg)
{
    double d = std::fmod(std::fabs(a_deg - b_deg), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

uint32_t word(const Row &r)
{
    return uint32_t(strtoul(r.value.c_str(), nullptr, 10));
}

constexpr unsigned FRAME_DATA = 0x10;
constexpr unsigned FRAME_MAVLITE = 0x32;

TEST_F(FrskyTelemetry, FPortSticksDriveAndItsRepliesCarryTheWorldsState)
{
    // Stick arming (steering right for 2.5 s) once the accelerometers
    // agree, 4 s of throttle, then the transmitter's requests.
    const std::string sticks = "at 0 ch 1500 1500 1500 1500 1500 1500 1500 1165\n"
                               "at 21 ch1 1900\nat 23.5 ch1 1500\n"
                               "at 24 ch3 1800\nat 28 ch3 1500\n"
                               "at 30 mavlite param-get CRUISE_SPEED\n"
                               "at 31 mavlite param-set CRUISE_SPEED 3.5\n"
                               "at 32 mavlite param-get CRUISE_SPEED\n"
                               "at 33 mavlite param-set CRUISE_THROTTLE 20\n"
                               "at 34 mavlite param-get NO_SUCH_PARAM\n"
                               "at 35 mavlite command 176 4\n"
                               "at 36 mavlite command 400 1\n"
                               // armed: no reboot, and the fence stays on
                               "at 36.5 mavlite command 246 1 0\n"
                               "at 37 mavlite command 207 0\n"
                               "at 37.5 mavlite command 207 1\n";
    for (const char *receiver : {"fport-ni", "fport2-ni"}) {
        SCOPED_TRACE(receiver);
        ASSERT_EQ(
            run_sim(std::string("receiver ") + receiver + " serial2\n" + sticks,
                    std::string(FPORT_PORT) + "CRUISE_THROTTLE 50 @READONLY\n" + FENCE + BATTERY,
                    40, " --truth '" + dir + "/truth.csv'"),
            0)
            << console;
        EXPECT_NE(console.find("GCS text (severity 6): Throttle armed\n"), std::string::npos)
            << console;
        EXPECT_EQ(console.find("Radio Failsafe"), std::string::npos) << console;
        const std::vector<Truth> truth = read_truth(dir + "/truth.csv");
        const Truth *driving = truth_at(truth, 27.0);
        ASSERT_NE(driving, nullptr);
        EXPECT_GT(driving->speed_m_s, 1.0) << "the throttle stick drives the rover";

        EXPECT_EQ(console.find("reset, restarting"), std::string::npos) << console;
        std::map<unsigned, std::vector<Row>> by_appid; // data packets
        std::vector<Row> mavlite_packets;
        std::vector<std::string> replies;
        for (const Row &r : rows()) {
            if (r.receiver == "mavlite") {
                replies.push_back(std::to_string(r.id) + " " + r.value);
                continue;
            }
            if (r.t_us > 39990000) {
                continue; // the run may end inside the last reply
            }
            ASSERT_EQ(r.value.find("bad"), std::string::npos) << r.t_us << " " << r.value;
            EXPECT_LE(r.delay_us, 2500u) << r.t_us;
            if (r.id == FRAME_MAVLITE) {
                mavlite_packets.push_back(r);
            } else if (r.id == FRAME_DATA) {
                by_appid[r.appid].push_back(r);
            }
        }
        // Answers: the value (name=value) or the command's result.
        EXPECT_EQ(replies, (std::vector<std::string>{"22 CRUISE_SPEED=2", "22 CRUISE_SPEED=3.5",
                                                     "22 CRUISE_SPEED=3.5", "22 CRUISE_THROTTLE=50",
                                                     "77 176:0", "77 400:3", "77 246:4", "77 207:2",
                                                     "77 207:0"}))
            << console;
        EXPECT_NE(console.find("Param write denied (CRUISE_THROTTLE)"), std::string::npos);
        EXPECT_NE(console.find("Param read failed (NO_SUCH_PARAM)"), std::string::npos);
        // Each MAVlite packet goes down twice in a row.
        ASSERT_FALSE(mavlite_packets.empty());
        for (size_t i = 0; i < mavlite_packets.size(); i += 2) {
            ASSERT_LT(i + 1, mavlite_packets.size());
            EXPECT_EQ(mavlite_packets[i].appid, mavlite_packets[i + 1].appid) << i;
            EXPECT_EQ(mavlite_packets[i].value, mavlite_packets[i + 1].value) << i;
        }

        // Attitude (0x5006): roll 0.2 degree units + 180 in bits 0-10,
        // pitch + 90 in bits 11-20; the AHRS against the truth.
        ASSERT_FALSE(by_appid[0x5006].empty());
        for (const Row &r : by_appid[0x5006]) {
            const Truth *t = truth_at(truth, double(r.t_us) * 1e-6);
            if (t == nullptr || r.t_us < 20000000) {
                continue;
            }
            const uint32_t w = word(r);
            EXPECT_NEAR(double(w & 0x7FFu) * 0.2 - 180.0, t->roll_deg, 2.0) << r.t_us;
            EXPECT_NEAR(double((w >> 11) & 0x3FFu) * 0.2 - 90.0, t->pitch_deg, 2.0) << r.t_us;
        }
        // Yaw (0x5005 bits 17-27, 0.2 degree units) while at rest and
        // while driving straight (below 10 m/s the speed's exponent bit,
        // bit 17, is clear).
        ASSERT_FALSE(by_appid[0x5005].empty());
        for (const Row &r : by_appid[0x5005]) {
            const Truth *t = truth_at(truth, double(r.t_us) * 1e-6);
            if (t == nullptr || r.t_us < 20000000) {
                continue;
            }
            EXPECT_LT(angle_apart(double((word(r) >> 17) & 0x7FFu) * 0.2, t->yaw_deg), 5.0)
                << r.t_us;
        }
        // Status (0x5001): armed (bit 8) from the stick; mode + 1 in bits
        // 0-4: Manual (0), then Hold (4) from the MAVlite command.
        bool armed_driving = false;
        for (const Row &r : by_appid[0x5001]) {
            if (r.t_us > 25000000 && r.t_us < 28000000) {
                armed_driving = armed_driving || ((word(r) >> 8) & 1u) == 1u;
                EXPECT_EQ(word(r) & 0x1Fu, 1u) << r.t_us;
            }
        }
        EXPECT_TRUE(armed_driving);
        ASSERT_FALSE(by_appid[0x5001].empty());
        EXPECT_EQ(word(by_appid[0x5001].back()) & 0x1Fu, 5u);
        // Battery 1 (0x5003): voltage x 10 in bits 0-8; GPS (0x5002):
        // satellites in bits 0-3 and a 3-D fix in bits 4-5.
        ASSERT_FALSE(by_appid[0x5003].empty());
        EXPECT_NEAR(double(word(by_appid[0x5003].back()) & 0x1FFu) / 10.0, pack_voltage(), 0.15);
        ASSERT_FALSE(by_appid[0x5002].empty());
        EXPECT_GE(word(by_appid[0x5002].back()) & 0xFu, 6u);
        EXPECT_EQ((word(by_appid[0x5002].back()) >> 4) & 3u, 3u);
        // Status bit 13: the fence enabled and present, still after the
        // request to switch it off while armed.
        EXPECT_EQ((word(by_appid[0x5001].back()) >> 13) & 1u, 1u);
        // Texts: every reply to a poll 9 ms apart is a packet, over 30 a
        // second, so each chunk goes 4 times; "Throttle armed" rebuilt
        // whole with its severity (info, 6).
        bool armed_text = false;
        for (const Text &t : join_texts(by_appid[0x5000])) {
            if (t.text != "Throttle armed") {
                continue;
            }
            armed_text = true;
            EXPECT_EQ(t.severity, 6u);
            EXPECT_EQ(t.repeats, std::vector<unsigned>(t.repeats.size(), 4u));
            EXPECT_EQ(t.repeats.size(), 4u); // 14 characters and the zero
        }
        EXPECT_TRUE(armed_text);
        // Parameters (0x5007): the frame type of a ground rover, 10.
        ASSERT_FALSE(by_appid[0x5007].empty());
        EXPECT_EQ(word(by_appid[0x5007][0]), 0x0000000Au);
    }
}

TEST_F(FrskyTelemetry, FPortKeepsItsLinkThroughSpoiledPollsAndUplinkPackets)
{
    // Polls with bad checksums, cut in half and left out, control frames
    // with bad checksums; then MAVlite requests each spoiled one way, and
    // one sound request that must still be answered.
    const std::string faults = "at 0 ch 1500 1500 1500 1500 1500 1500 1500 1165\n"
                               "at 10 poll 40 crc\n"
                               "at 11 poll 40 truncate\n"
                               "at 12 poll 40 lost\n"
                               "at 13 corrupt 40 crc\n"
                               "at 16 mavlite crc param-get CRUISE_SPEED\n"
                               "at 17 mavlite lost-byte param-get CRUISE_SPEED\n"
                               "at 18 mavlite gap param-get CRUISE_SPEED\n"
                               "at 19 mavlite sum param-get CRUISE_SPEED\n"
                               "at 20 mavlite length=40 param-get CRUISE_SPEED\n"
                               "at 22 mavlite param-get CRUISE_SPEED\n";
    for (const char *receiver : {"fport-ni", "fport2-ni"}) {
        SCOPED_TRACE(receiver);
        ASSERT_EQ(run_sim(std::string("receiver ") + receiver + " serial2\n" + faults,
                          std::string(FPORT_PORT) + BATTERY, 26),
                  0)
            << console;
        // The model counts what it spoiled: 120 polls, 40 control frames.
        EXPECT_NE(console.find(" sent, 120 spoiled\nrc reply"), std::string::npos) << console;
        EXPECT_NE(console.find("rc frames: "), std::string::npos);
        EXPECT_NE(console.find(" sent, 40 spoiled\n"), std::string::npos) << console;
        // 40 frames of 9 ms with bad checksums are 0.36 s without input:
        // less than the radio failsafe's timeout.
        EXPECT_EQ(console.find("Radio Failsafe"), std::string::npos) << console;
        std::vector<std::string> replies;
        uint64_t last_data_us = 0;
        unsigned after_faults = 0;
        for (const Row &r : rows()) {
            if (r.receiver == "mavlite") {
                replies.push_back(std::to_string(r.id) + " " + r.value);
                continue;
            }
            if (r.t_us > 25990000) {
                continue; // the run may end inside the last reply
            }
            // No reply to a poll that was not sent whole and sound.
            EXPECT_EQ(r.value.find("bad"), std::string::npos) << r.t_us << " " << r.value;
            last_data_us = r.t_us;
            after_faults += r.t_us > 14000000 ? 1u : 0u;
        }
        EXPECT_EQ(replies, std::vector<std::string>{"22 CRUISE_SPEED=2"});
        EXPECT_GT(after_faults, 100u) << "the telemetry goes on after the faults";
        EXPECT_GT(last_data_us, 25000000u);
    }
}

} // namespace

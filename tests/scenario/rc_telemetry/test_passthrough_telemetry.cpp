// halvark-sim with an SPort bus on a passthrough port (serial protocol
// 10): only the three downlink ids are answered, coordinates only on the
// first, every kind keeps its minimum period, and the words decode (by the
// field layouts, written here from the packet format) to the vehicle's
// values: the version text with its severity, the pack voltage, the fix,
// the frame type, the mode.

#include "tests/scenario/rc_telemetry/FrskyFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using frsky_scenario::BATTERY;
using frsky_scenario::FrskyTelemetry;
using frsky_scenario::join_texts;
using frsky_scenario::Row;
using frsky_scenario::Text;

TEST_F(FrskyTelemetry, PassthroughAnswersItsDownlinkIdsWithTheVehiclesState)
{
    ASSERT_EQ(run_sim("sport serial1\n",
                      std::string("SERIAL1_PROTOCOL 10\nSERIAL1_OPTIONS 4\n") + BATTERY, 30),
              0)
        << console;
    const std::vector<Row> r = rows();
    ASSERT_GT(r.size(), 100u) << console;
    const std::set<unsigned> downlink = {0x1B, 0x34, 0x67};
    std::map<unsigned, std::vector<uint64_t>> times; // by appid, 0x0800 apart
    std::map<unsigned, std::vector<uint32_t>> values;
    std::vector<Row> text_rows;
    for (const Row &x : r) {
        ASSERT_EQ(x.receiver, "sport");
        ASSERT_EQ(x.value.find("bad"), std::string::npos)
            << "a malformed, second, late or unpolled answer at " << x.t_us;
        EXPECT_EQ(downlink.count(x.id), 1u) << "an answer to id " << x.id;
        EXPECT_LE(x.delay_us, 2000u) << x.t_us;
        if (x.appid == 0x0800) {
            EXPECT_EQ(x.id, 0x1Bu) << "coordinates on id " << x.id;
        }
        times[x.appid].push_back(x.t_us);
        if (x.appid == 0x5000) {
            text_rows.push_back(x);
        }
        values[x.appid].push_back(uint32_t(strtoul(x.value.c_str(), nullptr, 10)));
    }
    // Minimum periods (ms) of the kinds with an appid of their own.
    const std::map<unsigned, uint64_t> min_period_ms = {{0x5000, 28},  {0x5006, 38},  {0x5005, 250},
                                                        {0x5001, 500}, {0x5002, 500}, {0x5004, 500},
                                                        {0x5003, 500}, {0x5007, 1000}};
    for (const auto &m : min_period_ms) {
        const std::vector<uint64_t> &t = times[m.first];
        ASSERT_GE(t.size(), 2u) << std::hex << m.first;
        for (size_t i = 1; i < t.size(); i++) {
            // Answers start within 2 ms of their poll's end, so two sends
            // of one kind may sit up to 2 ms closer than their choices.
            EXPECT_GE(t[i] - t[i - 1] + 2000, m.second * 1000) << std::hex << m.first;
        }
    }
    // One battery monitor, no RPM sensor, terrain, wind vane or mission.
    for (unsigned absent : {0x5008u, 0x500Au, 0x500Bu, 0x500Cu, 0x500Du}) {
        EXPECT_EQ(values.count(absent), 0u) << std::hex << absent;
    }
    // The version text first, severity 6 (info).
    const std::vector<Text> texts = join_texts(text_rows);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].text.rfind("Halvtrak V4.5.7 (", 0), 0u) << texts[0].text;
    EXPECT_EQ(texts[0].severity, 6u);
    // Home (-35, 149): minutes x 10000, bit 30 south, bit 31 longitude.
    std::set<uint32_t> coords(values[0x0800].end() - 10, values[0x0800].end());
    bool lat = false, lon = false;
    for (uint32_t c : coords) {
        lat = lat || (c >= 0x41406F3Fu && c <= 0x41406F41u);
        lon = lon || (c >= 0x855422BFu && c <= 0x855422C1u);
    }
    EXPECT_TRUE(lat && lon);
    // Battery 1: voltage x 10 in bits 0-8.
    EXPECT_NEAR(double(values[0x5003].back() & 0x1FFu) / 10.0, pack_voltage(), 0.15);
    // GPS: satellites in bits 0-3, fix in bits 4-5.
    const uint32_t gps = values[0x5002].back();
    EXPECT_GE(gps & 0xFu, 6u);
    EXPECT_EQ((gps >> 4) & 3u, 3u);
    // Parameters: the first packet is id 0 with the frame type, 10 (ground
    // rover); id 1 carries it again.
    ASSERT_FALSE(values[0x5007].empty());
    EXPECT_EQ(values[0x5007][0], 0x0000000Au);
    bool id1 = false;
    for (uint32_t v : values[0x5007]) {
        id1 = id1 || v == 0x0100000Au;
    }
    EXPECT_TRUE(id1);
    // Status: mode + 1 in bits 0-4; Hold (4) under the radio failsafe.
    ASSERT_FALSE(values[0x5001].empty());
    EXPECT_EQ((values[0x5001].back() & 0x1Fu), 5u);
}

} // namespace

namespace {

// A transmitter script's MAVlite requests in the uplink slots, answered
// down the passthrough: parameter reads and writes (a read-only one
// denied with the old value, an unknown one answered with a text only),
// a mode change, an unknown command, and a request too long for the
// payload dropped. The texts are asked for after the start-up texts: the
// transmitter's queue keeps the newest five, and from the AHRS's start its
// health warning ("Bad AHRS" every 4 s: these accelerometers were never
// calibrated) may push the later denial out of it: that one is judged on
// the link's own texts.
TEST_F(FrskyTelemetry, MAVliteRequestsFromTheTransmitterAreAnswered)
{
    const std::string script = "sport serial1\n"
                               "at 8 mavlite param-get CRUISE_SPEED\n"
                               "at 12 mavlite param-set CRUISE_SPEED 3.5\n"
                               "at 30 mavlite param-get NO_SUCH_PARAM\n"
                               "at 42 mavlite param-set CRUISE_THROTTLE 20\n"
                               "at 50 mavlite command 176 1 2 3 4 5 6 7 8\n"
                               "at 52 mavlite command 176 4\n"
                               "at 55 mavlite command 400 1\n";
    ASSERT_EQ(run_sim(script,
                      std::string("SERIAL1_PROTOCOL 10\nSERIAL1_OPTIONS 4\n"
                                  "CRUISE_THROTTLE 50 @READONLY\n") +
                          BATTERY,
                      64),
              0)
        << console;
    std::vector<std::string> replies;
    std::vector<Row> text_words;
    for (const Row &x : rows()) {
        if (x.receiver == "mavlite") {
            replies.push_back(std::to_string(x.id) + " " + x.value);
        } else if (x.receiver == "sport" && x.appid == 0x5000) {
            text_words.push_back(x);
        }
    }
    // 22: parameter value (name=value); 77: command answer (command:result).
    EXPECT_EQ(replies, (std::vector<std::string>{"22 CRUISE_SPEED=2", "22 CRUISE_SPEED=3.5",
                                                 "22 CRUISE_THROTTLE=50", "77 176:0", "77 400:3"}))
        << console;
    std::vector<std::string> shown;
    std::string all;
    for (const Text &t : join_texts(text_words)) {
        all += std::to_string(t.severity) + " " + t.text + "\n";
        if (t.severity == 4) {
            shown.push_back(t.text);
        }
    }
    ASSERT_FALSE(shown.empty()) << all;
    EXPECT_EQ(shown.front(), "Param read failed (NO_SUCH_PARAM)") << all;
    for (const std::string &t : shown) {
        EXPECT_TRUE(t == "Param read failed (NO_SUCH_PARAM)" ||
                    t == "Param write denied (CRUISE_THROTTLE)")
            << t;
    }
    EXPECT_NE(console.find("Param write denied (CRUISE_THROTTLE)"), std::string::npos) << console;
}

} // namespace

namespace {

std::vector<std::string> mavlite_replies(const std::vector<Row> &rows)
{
    std::vector<std::string> out;
    for (const Row &x : rows) {
        if (x.receiver == "mavlite") {
            out.push_back(std::to_string(x.id) + " " + x.value);
        }
    }
    return out;
}

const std::string PASSTHROUGH = std::string("SERIAL1_PROTOCOL 10\nSERIAL1_OPTIONS 4\n") + BATTERY;

// Requests spoiled on the bus: a packet's checksum, a lost byte, a packet
// left out, the message's checksum, a length past the payload: none is
// answered, and the decoder takes the next sound request. A packet sent
// twice (a receiver's resend) is taken once: one answer.
TEST_F(FrskyTelemetry, MAVliteRequestsSpoiledOnTheBusAreNotAnswered)
{
    const std::string script = "sport serial1\n"
                               "at 8 mavlite crc param-get CRUISE_SPEED\n"
                               "at 11 mavlite lost-byte param-get CRUISE_SPEED\n"
                               "at 14 mavlite gap param-get CRUISE_SPEED\n"
                               "at 17 mavlite sum param-get CRUISE_SPEED\n"
                               "at 20 mavlite length=40 param-get CRUISE_SPEED\n"
                               "at 23 mavlite repeat param-set CRUISE_SPEED 2.5\n"
                               "at 26 mavlite param-get CRUISE_SPEED\n";
    ASSERT_EQ(run_sim(script, PASSTHROUGH, 30), 0) << console;
    EXPECT_EQ(mavlite_replies(rows()),
              (std::vector<std::string>{"22 CRUISE_SPEED=2.5", "22 CRUISE_SPEED=2.5"}))
        << console;
}

// A value set from the transmitter survives the reboot it then asks for:
// the board restarts once (the transmitter does not repeat its requests),
// and the next start reads the value back.
TEST_F(FrskyTelemetry, AValueSetByMAVliteSurvivesTheRebootItAsksFor)
{
    ASSERT_EQ(run_sim("sport serial1\n"
                      "at 8 mavlite param-set CRUISE_SPEED 3.5\n"
                      "at 12 mavlite command 246 1 0\n",
                      PASSTHROUGH, 20),
              0)
        << console;
    size_t resets = 0;
    for (size_t at = console.find("software reset, restarting"); at != std::string::npos;
         at = console.find("software reset, restarting", at + 1)) {
        resets++;
    }
    EXPECT_EQ(resets, 1u) << console;
    wipe = false;
    ASSERT_EQ(run_sim("sport serial1\nat 8 mavlite param-get CRUISE_SPEED\n", PASSTHROUGH, 12), 0)
        << console;
    EXPECT_EQ(mavlite_replies(rows()), std::vector<std::string>{"22 CRUISE_SPEED=3.5"}) << console;
}

} // namespace

namespace {

// A GPS whose fixes stall for 1.5 s of every 3 s (a loose connector): each
// stall ends in a late fix, which lifts the receiver's average interval
// past its health limit while the GPS stays present, so the ground-station
// word calls it present, enabled and unhealthy. The transmitter then shows
// "Bad GPS Health" (critical) at the first health check that can see it,
// ahead of the other failing sensors, and again at most once per check
// period while the stalls go on. Before the first stall the GPS has long
// been healthy: its average settles from the receiver's start-up rate by
// about 40 s.
TEST_F(FrskyTelemetry, AStallingGpsShowsBadGpsHealthOnceACheckPeriod)
{
    const double first_stall_s = 80.0, stall_s = 1.5, every_s = 3.0;
    const int stalls = 6;
    const double stalls_end_s = first_stall_s + (stalls - 1) * every_s + stall_s;
    std::string faults;
    for (int i = 0; i < stalls; i++) {
        faults += " --fault gps1:stop@" + std::to_string(int(first_stall_s + i * every_s)) + "+1.5";
    }
    ASSERT_EQ(run_sim("sport serial1\n", PASSTHROUGH, 110, faults), 0) << console;
    std::vector<Row> words;
    for (const Row &x : rows()) {
        if (x.receiver == "sport" && x.appid == 0x5000) {
            words.push_back(x);
        }
    }
    std::vector<double> gps_s;
    std::string all;
    double last_ahrs_s = 0.0;
    for (const Text &t : join_texts(words)) {
        const double at_s = double(t.first_us) * 1e-6;
        all += std::to_string(at_s) + " " + std::to_string(t.severity) + " " + t.text + "\n";
        if (t.text == "Bad GPS Health") {
            EXPECT_EQ(t.severity, 2u) << at_s;
            if (at_s >= 50.0) {
                gps_s.push_back(at_s);
            }
        } else if (t.text == "Bad AHRS" && at_s <= stalls_end_s) {
            last_ahrs_s = at_s;
        }
    }
    ASSERT_GE(gps_s.size(), 2u) << all;
    // The firmware sees the first stall when its late fix comes (one fix
    // period, 0.2 s, after the stall ends); the check runs at most every
    // 5 s, and an idle link starts a queued text within one answer gap.
    const double seen_s = first_stall_s + stall_s;
    EXPECT_GE(gps_s.front(), seen_s) << all;
    EXPECT_LE(gps_s.front(), seen_s + 0.2 + 5.0 + 0.5) << all;
    // Repeated while the stalls go on, queued no closer than a check
    // period. What the transmitter shows can come closer by as long as a
    // text waited behind the vehicle's own texts in the queue (the 2 s
    // "Bad AHRS" among them); a second is more than that wait and far less
    // than a text queued at every check would give.
    size_t during = 0;
    for (size_t i = 0; i < gps_s.size(); i++) {
        during += gps_s[i] <= stalls_end_s ? 1u : 0u;
        if (i > 0) {
            EXPECT_GE(gps_s[i] - gps_s[i - 1], 5.0 - 1.0) << all;
        }
    }
    EXPECT_GE(during, 2u) << all;
    // The GPS comes first among the failing sensors: the warning of the
    // AHRS (its accelerometers were never calibrated), shown before the
    // stalls, gives way to it while they go on.
    EXPECT_GT(last_ahrs_s, 50.0) << all;
    EXPECT_LT(last_ahrs_s, gps_s.front()) << all;
}

} // namespace

namespace {

// Six pre-arm failures, reported together by each pre-arm pass (every
// 30 s while disarmed): a hardware safety switch, a pack below the arming
// voltage, a steering stick range, a steering servo range, a disarm
// switch and an emergency stop. The transmitter's queue holds five texts,
// so each burst of six loses its oldest at once: the link never shows the
// safety-switch text, shows the pack text first, and the burst's texts it
// does show (later health warnings may push more of them out) come in
// their queued order.
TEST_F(FrskyTelemetry, ASixthTextQueuedAtOnceDropsTheOldest)
{
    const char *const burst[] = {
        "PreArm: Hardware safety switch",   "PreArm: Battery 1 below minimum arming voltage",
        "PreArm: Steer radio min too high", "PreArm: SERVO1_MIN is greater than SERVO1_TRIM",
        "PreArm: Disarm Switch on",         "PreArm: Motors Emergency Stopped",
    };
    ASSERT_EQ(run_sim("receiver sbus pin\nsport serial1\n"
                      "at 0 ch 1500 1500 1500 1500 1500 1500 1500 1165 1900 1900\n",
                      PASSTHROUGH + "BATT_ARM_VOLT 20\nRC1_MIN 1600\nSERVO1_MIN 1600\n"
                                    "RC9_OPTION 81\nRC10_OPTION 31\n",
                      125),
              0)
        << console;
    // The firmware reports the six together, pass after pass.
    std::string reported;
    for (const char *t : burst) {
        reported += std::string("GCS text (severity 2): ") + t + "\n";
    }
    size_t passes = 0;
    for (size_t at = console.find(reported); at != std::string::npos;
         at = console.find(reported, at + 1)) {
        passes++;
    }
    ASSERT_GE(passes, 3u) << console;

    std::vector<Row> words;
    for (const Row &x : rows()) {
        if (x.receiver == "sport" && x.appid == 0x5000) {
            words.push_back(x);
        }
    }
    std::string all;
    int last = -1;
    size_t firsts = 0;
    for (const Text &t : join_texts(words)) {
        const double at_s = double(t.first_us) * 1e-6;
        all += std::to_string(at_s) + " " + t.text + "\n";
        int index = -1;
        for (int i = 0; i < 6; i++) {
            index = t.text == burst[i] ? i : index;
        }
        if (index < 0) {
            continue;
        }
        EXPECT_NE(index, 0) << "the oldest of six shown at " << at_s << "\n" << all;
        EXPECT_EQ(t.severity, 2u);
        if (index == 1) {
            firsts += at_s > 60.0 ? 1u : 0u; // each burst after the start-up's texts
        } else {
            EXPECT_GT(index, last) << "out of order at " << at_s << "\n" << all;
        }
        last = index;
    }
    EXPECT_GE(firsts, 2u) << all;
}

} // namespace

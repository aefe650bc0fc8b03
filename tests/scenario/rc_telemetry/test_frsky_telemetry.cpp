// halvark-sim with FrSky receivers that read the firmware's telemetry: an
// SPort bus polling every physical id in turn (answers only for the ids
// the firmware serves, in the gap after the poll, checksums right), and a
// D receiver reading the hub stream (the 200 ms and 1 s groups, position
// only with a fix). Values against the simulated vehicle's home and pack.

#include "tests/scenario/rc_telemetry/FrskyFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using frsky_scenario::BATTERY;
using frsky_scenario::FrskyTelemetry;
using frsky_scenario::Row;

TEST_F(FrskyTelemetry, SPortAnswersItsIdsInTheGapWithTheVehiclesValues)
{
    ASSERT_EQ(run_sim("sport serial1\n",
                      std::string("SERIAL1_PROTOCOL 4\nSERIAL1_OPTIONS 4\n") + BATTERY, 30),
              0)
        << console;
    const std::vector<Row> r = rows();
    ASSERT_GT(r.size(), 100u) << console;
    const std::set<unsigned> served = {0x00, 0x22, 0x83, 0xC6};
    std::map<unsigned, std::vector<unsigned>> appids_by_id;
    std::map<unsigned, std::string> last_value; // by appid
    for (const Row &x : r) {
        ASSERT_EQ(x.receiver, "sport");
        EXPECT_EQ(x.value.find("bad"), std::string::npos)
            << "a malformed, second, late or unpolled answer at " << x.t_us;
        EXPECT_EQ(served.count(x.id), 1u) << "an answer to id " << x.id;
        EXPECT_LE(x.delay_us, 2000u) << x.t_us;
        appids_by_id[x.id].push_back(x.appid);
        last_value[x.appid] = x.value;
    }
    // Each id's rotation.
    const std::map<unsigned, std::vector<unsigned>> rotation = {
        {0x00, {0x010F, 0x011F}},
        {0x22, {0x060F, 0x021F, 0x020F}},
        {0x83, {0x0800, 0x0800, 0x083F, 0x082F, 0x084F}},
        {0xC6, {0x041F, 0x040F}},
    };
    for (const auto &rot : rotation) {
        const std::vector<unsigned> &seen = appids_by_id[rot.first];
        ASSERT_GE(seen.size(), rot.second.size()) << rot.first;
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i], rot.second[i % rot.second.size()]) << rot.first << " #" << i;
        }
    }
    // The coordinates of home (-35, 149) as SPort words; voltage x 100 of
    // the pack; mode 0 (manual); a 3-D fix with its satellites.
    std::set<std::string> coords;
    for (const Row &x : r) {
        if (x.appid == 0x0800 && x.t_us > 20000000) {
            coords.insert(x.value);
        }
    }
    EXPECT_EQ(coords.count(std::to_string(0x41406F40u)) +
                  coords.count(std::to_string(0x41406F3Fu)) +
                  coords.count(std::to_string(0x41406F41u)),
              1u);
    EXPECT_NEAR(atof(last_value[0x021F].c_str()) / 100.0, pack_voltage(), 0.1);
    // Hold (4): without a transmitter the radio failsafe holds the rover.
    EXPECT_EQ(last_value[0x040F], "4");
    const unsigned sats_fix = unsigned(atoi(last_value[0x041F].c_str()));
    EXPECT_GE(sats_fix % 10, 3u);
    EXPECT_GE(sats_fix / 10, 6u);
}

TEST_F(FrskyTelemetry, DStreamsItsTwoGroupsAndDropsThePositionWithoutAFix)
{
    ASSERT_EQ(run_sim("frsky-d serial1\n", std::string("SERIAL1_PROTOCOL 3\n") + BATTERY, 20,
                      " --fault gps1:nofix@12"),
              0)
        << console;
    const std::vector<Row> r = rows();
    ASSERT_GT(r.size(), 100u) << console;
    std::vector<uint64_t> fast, slow;
    bool position_after_fault = false, position_before = false;
    for (const Row &x : r) {
        ASSERT_EQ(x.receiver, "frsky-d");
        if (x.id == 0x05) {
            fast.push_back(x.t_us);
        } else if (x.id == 0x14) {
            slow.push_back(x.t_us);
        } else if (x.id == 0x13) {
            (x.t_us > 13000000 ? position_after_fault : position_before) = true;
        }
    }
    // The receiver stamps a frame's last byte: the port's 1 ms transmit
    // tick and where the frame sits in its queue move it by up to a tick
    // and a byte time (1042 µs at 9600 baud) either way. The groups are
    // decided on their own clocks: when both fall due in the same call
    // the slow group follows the fast one on the wire, when the fast one
    // falls due a call later it follows the slow one, so either group may
    // also wait for the other's frames (four bytes each, six with two
    // stuffed): the fast group's seven, the slow group's one.
    const uint32_t jitter_us = 2042u;
    const uint32_t frame_max_us = 6u * 1042u;
    const uint32_t behind_slow_us = 1u * frame_max_us, behind_fast_us = 7u * frame_max_us;
    ASSERT_GT(fast.size(), 20u);
    for (size_t i = 1; i < fast.size(); i++) {
        EXPECT_GE(fast[i] - fast[i - 1], 200000u - jitter_us - behind_slow_us);
        EXPECT_LE(fast[i] - fast[i - 1], 202000u + jitter_us + behind_slow_us);
    }
    ASSERT_GT(slow.size(), 5u);
    for (size_t i = 1; i < slow.size(); i++) {
        EXPECT_GE(slow[i] - slow[i - 1], 1000000u - jitter_us - behind_fast_us);
        EXPECT_LE(slow[i] - slow[i - 1], 1002000u + jitter_us + behind_fast_us);
    }
    EXPECT_TRUE(position_before);
    EXPECT_FALSE(position_after_fault);
}

} // namespace

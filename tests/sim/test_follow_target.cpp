// The follow target (--follow-target): its script's refusals, the body's
// motion against paths worked by hand (a square's legs, a steady turn's
// circle), the frames it sends as the firmware's own parser reads them,
// and its frames kept out of a client's frame split across two reads.
#include "sim/devices/mavlink/FollowTargetPeer.hpp"
#include "sim/world/FollowTargetBody.hpp"

#include "mavlink/HK_MAVLinkMessages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

TEST(FollowTargetScript, BadLinesAreRefusedWithTheirNumber)
{
    struct Case {
        const char *text;
        const char *expect;
    };
    const Case cases[] = {
        {"sysid 0\n", "line 1"},
        {"sysid 256\n", "line 1"},
        {"sysid 2.5\n", "line 1"},
        {"port 4\n", "line 1"},
        {"rate 0\n", "line 1"},
        {"start 1 2\n", "line 1"},
        {"# fine\nat 5 speed fast\n", "line 2"},
        {"at 5 speed 1\nat 4 stop\n", "time goes backwards"},
        {"at -1 stop\n", "line 1"},
        {"at 1 speed 21\n", "line 1"},
        {"at 1 fly\n", "line 1"},
        {"at 1 stop now\n", "line 1"},
        {"walk\n", "line 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::FollowTargetBody body;
        std::string error;
        EXPECT_FALSE(body.parse(c.text, error));
        EXPECT_NE(error.find(c.expect), std::string::npos) << error;
    }
    sim::FollowTargetBody body;
    std::string error;
    ASSERT_TRUE(body.parse("sysid 7\nport 2\nrate 10\n\n# a comment\nstart 1 2 90\n", error))
        << error;
    EXPECT_EQ(body.sysid(), 7);
    EXPECT_EQ(body.port(), 2U);
    EXPECT_DOUBLE_EQ(body.rate_hz(), 10.0);
}

TEST(FollowTargetBody, MovesAlongTheScript)
{
    sim::FollowTargetBody body;
    std::string error;
    ASSERT_TRUE(body.parse("start 10 -5 0\nat 2 speed 2\nat 7 heading 90\nat 12 stop\n"
                           "at 13 speed 1\nat 13 turn 9\nat 53 silent\n",
                           error))
        << error;
    // Standing to 2 s; north 10 m by 7 s; east 10 m by 12 s; standing;
    // then a circle of radius 1 / (9 deg/s) = 6.366 m turning right from
    // heading 90: after 10 s (90 degrees) it heads south, a radius east
    // of where the turn started and a radius south of it.
    const double r = 1.0 / (9.0 * PI / 180.0);
    struct Case {
        double t_s;
        double north_m;
        double east_m;
        double heading_deg;
        bool talking;
    };
    const Case cases[] = {
        {1.0, 10.0, -5.0, 0.0, true},
        {4.5, 15.0, -5.0, 0.0, true},
        {7.0, 20.0, -5.0, 90.0, true},
        {12.0, 20.0, 5.0, 90.0, true},
        {12.9, 20.0, 5.0, 90.0, true},
        {23.0, 20.0 - r, 5.0 + r, 180.0, true},
        {33.0, 20.0 - 2.0 * r, 5.0, 270.0, true},
        {53.0, 20.0, 5.0, 90.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t_s);
        const sim::FollowTargetBody::State s = body.state_at(c.t_s);
        EXPECT_NEAR(s.north_m, c.north_m, 0.01);
        EXPECT_NEAR(s.east_m, c.east_m, 0.01);
        EXPECT_NEAR(s.heading_deg, c.heading_deg, 0.01);
        EXPECT_EQ(s.talking, c.talking);
    }
}

// Feeds bytes to the firmware's parser on a channel of its own; the
// frames it accepts.
std::vector<mavlink_message_t> parse(const std::vector<uint8_t> &bytes)
{
    constexpr uint8_t CHAN = MAVLINK_COMM_NUM_BUFFERS - 1;
    mavlink_reset_channel_status(CHAN);
    std::vector<mavlink_message_t> out;
    mavlink_message_t msg;
    for (uint8_t b : bytes) {
        if (mavlink_parse_char(CHAN, b, &msg) == MAVLINK_FRAMING_OK) {
            out.push_back(msg);
        }
    }
    return out;
}

TEST(FollowTargetPeer, FramesReadBackThroughTheFirmwaresParser)
{
    mavlink_global_position_int_t p = {};
    p.time_boot_ms = 123456;
    p.lat = -353632610;
    p.lon = 1491652300;
    p.alt = 584000;
    p.vx = 150;
    p.vy = -20;
    p.hdg = 27000;
    uint8_t payload[MAVLINK_MSG_ID_GLOBAL_POSITION_INT_LEN] = {};
    mavlink_msg_global_position_int_pack_payload(payload, &p);
    const std::vector<uint8_t> bytes = sim::FollowTargetPeer::frame(
        MAVLINK_MSG_ID_GLOBAL_POSITION_INT, payload, sizeof(payload), 2, 1, 77);
    // vz and relative_alt zero: the payload ends at hdg, nothing cut
    // before it.
    const std::vector<mavlink_message_t> got = parse(bytes);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].sysid, 2);
    EXPECT_EQ(got[0].compid, 1);
    EXPECT_EQ(got[0].seq, 77);
    mavlink_global_position_int_t back;
    mavlink_msg_global_position_int_decode(&got[0], &back);
    EXPECT_EQ(back.time_boot_ms, p.time_boot_ms);
    EXPECT_EQ(back.lat, p.lat);
    EXPECT_EQ(back.lon, p.lon);
    EXPECT_EQ(back.alt, p.alt);
    EXPECT_EQ(back.vx, p.vx);
    EXPECT_EQ(back.vy, p.vy);
    EXPECT_EQ(back.hdg, p.hdg);

    // 10 m north and east of a home at 35 degrees south, over the WGS-84
    // ellipsoid's meridian and prime-vertical radii there, worked here
    // from its axes.
    sim::Home home;
    int32_t lat = 0;
    int32_t lon = 0;
    sim::FollowTargetPeer::to_lat_lon(home, 10.0, 10.0, lat, lon);
    const double a = 6378137.0;
    const double e2 = (1.0 / 298.257223563) * (2.0 - 1.0 / 298.257223563);
    const double s = std::sin(-35.0 * PI / 180.0);
    const double m_radius = a * (1.0 - e2) / std::pow(1.0 - e2 * s * s, 1.5);
    const double n_radius = a / std::sqrt(1.0 - e2 * s * s);
    EXPECT_NEAR(lat, (-35.0 + 10.0 / m_radius * 180.0 / PI) * 1e7, 1.0);
    EXPECT_NEAR(lon, (149.0 + 10.0 / (n_radius * std::cos(35.0 * PI / 180.0)) * 180.0 / PI) * 1e7,
                1.0);
}

TEST(FollowTargetPeer, ItsFramesNeverSplitAClientFrame)
{
    sim::FollowTargetBody body;
    sim::FollowTargetPeer peer(body, sim::Home(), 1);
    std::vector<uint8_t> port;
    peer.attach([&port](const uint8_t *d, size_t n) { port.insert(port.end(), d, d + n); });

    uint8_t hb_payload[MAVLINK_MSG_ID_HEARTBEAT_LEN] = {};
    mavlink_heartbeat_t hb = {};
    hb.type = 2;
    hb.mavlink_version = 3;
    mavlink_msg_heartbeat_pack_payload(hb_payload, &hb);
    const std::vector<uint8_t> client =
        sim::FollowTargetPeer::frame(MAVLINK_MSG_ID_HEARTBEAT, hb_payload, 9, 255, 190, 1);
    const std::vector<uint8_t> mine =
        sim::FollowTargetPeer::frame(MAVLINK_MSG_ID_HEARTBEAT, hb_payload, 9, 2, 1, 5);
    // A signed client frame: 13 signature bytes follow the checksum.
    std::vector<uint8_t> signed_client = client;
    signed_client[2] = 0x01;
    signed_client.insert(signed_client.end(), 13, 0xAB);

    struct Case {
        const char *what;
        std::vector<uint8_t> stream;
        size_t split;
    };
    std::vector<uint8_t> garbage_then_frame = {0x00, 0x55};
    garbage_then_frame.insert(garbage_then_frame.end(), client.begin(), client.end());
    const Case cases[] = {
        {"split in the header", client, 2},
        {"split in the payload", client, 12},
        {"split before the checksum's last byte", client, client.size() - 1},
        {"signed, split in the signature", signed_client, signed_client.size() - 5},
        {"garbage, then a frame split", garbage_then_frame, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        port.clear();
        peer.interleave_client(c.stream.data(), c.split);
        peer.deliver(mine);
        peer.interleave_client(c.stream.data() + c.split, c.stream.size() - c.split);
        std::vector<uint8_t> expect = c.stream;
        expect.insert(expect.end(), mine.begin(), mine.end());
        EXPECT_EQ(port, expect);
        // At a boundary the peer's frame goes at once.
        port.clear();
        peer.deliver(mine);
        EXPECT_EQ(port, mine);
    }
}

} // namespace

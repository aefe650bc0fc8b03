// Forwarding between links against a fake channel table: which channels a
// frame is written to (unchanged) and whether this node handles it too,
// for targeted, broadcast, private-channel and never-forwarded frames;
// heartbeats to the other public channels; the route table's limit; echo
// drops; sending to this system's components; finding a route by type.
// This node is system 1, component 1.

#include "gcs/MAVLink_routing.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs MAVLink_routing against a fake channel table and compares what it does with expected
// channel lists. A test teaches routes by feeding heartbeats, sets the masks or room that steer
// the decision, feeds one frame, then checks the return value, true when this node is to handle
// the frame itself, and the recorded writes. The masks and room are read at the moment of routing,
// so they must be set before the call. The record keeps growing until a test clears it, and routes
// stay learned until reset().
class FakeChannels : public MAVLink_routing::Channels {
public:
    // Bit n of each mask stands for channel n, so 0x1F is channels 0 to 4. The masks must stay
    // within these five bits because has_room() indexes its five-element arrays with the channel
    // number unchecked.
    uint8_t exists_mask = 0x1F;
    uint8_t private_mask = 0;
    uint8_t active_mask = 0x1F;
    // 1000 bytes is more than the longest MAVLink frame, so nothing is refused until a test lowers
    // an entry. Writing does not use the room up.
    uint16_t room[5] = {1000, 1000, 1000, 1000, 1000};
    // Counts just the refusals where the caller asked for counting, which lets a test tell a
    // skipped heartbeat from a forwarded frame that was lost.
    uint16_t out_of_space[5] = {};
    std::vector<uint8_t> written; // channel of each write, in order
    // Copies in step with written: frames[i] went to channel written[i].
    std::vector<mavlink_message_t> frames;
    std::vector<uint8_t> sent; // channel of each frame sent as this node

    bool exists(uint8_t ch) const override { return (exists_mask >> ch) & 1U; }
    bool is_private(uint8_t ch) const override { return (private_mask >> ch) & 1U; }
    bool active(uint8_t ch) const override { return (active_mask >> ch) & 1U; }
    bool has_room(uint8_t ch, uint16_t frame_len, bool count) override
    {
        // A frame exactly as long as the room still fits.
        if (room[ch] >= frame_len) {
            return true;
        }
        if (count) {
            out_of_space[ch]++;
        }
        return false;
    }
    void write(uint8_t ch, const mavlink_message_t &msg) override
    {
        written.push_back(ch);
        frames.push_back(msg);
    }
    // Records the channel alone and reports success; message id and payload are not kept, so tests
    // can check where a message went but not its content.
    bool send(uint8_t ch, uint32_t, const uint8_t *, uint8_t) override
    {
        sent.push_back(ch);
        return true;
    }
};

// Message ids and target fields by the MAVLink common set.
mavlink_message_t frame(uint32_t msgid, uint8_t sysid, uint8_t compid, uint8_t tsys = 0,
                        uint8_t tcomp = 0, uint8_t mavtype = 0)
{
    // Starts from zeroes so that payload bytes no case below fills in are defined when the
    // checksum is calculated.
    mavlink_message_t msg{};
    msg.msgid = msgid;
    switch (msgid) {
    case MAVLINK_MSG_ID_HEARTBEAT: {
        mavlink_heartbeat_t m{};
        m.type = mavtype;
        mavlink_msg_heartbeat_pack_payload(msg.payload, &m);
        break;
    }
    case MAVLINK_MSG_ID_COMMAND_LONG: {
        mavlink_command_long_t m{};
        m.command = 400;
        m.target_system = tsys;
        m.target_component = tcomp;
        mavlink_msg_command_long_pack_payload(msg.payload, &m);
        break;
    }
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST: {
        mavlink_param_request_list_t m{};
        m.target_system = tsys;
        m.target_component = tcomp;
        mavlink_msg_param_request_list_pack_payload(msg.payload, &m);
        break;
    }
    case MAVLINK_MSG_ID_SETUP_SIGNING: {
        mavlink_setup_signing_t m{};
        m.target_system = tsys;
        m.target_component = tcomp;
        m.secret_key[0] = 0x42;
        mavlink_msg_setup_signing_pack_payload(msg.payload, &m);
        break;
    }
    default: // RADIO_STATUS, ADSB_VEHICLE: no targets
        break;
    }
    // The id must be one the message table knows, since the entry is dereferenced below for the
    // lengths and the CRC seed.
    const mavlink_msg_entry_t *e = mavlink_get_msg_entry(msgid);
    // The channel status is global to the process. Clearing its flags removes a MAVLink 1 output
    // flag left by other code, so the frame is built in MAVLink 2 format.
    mavlink_get_channel_status(MAVLINK_COMM_3)->flags = 0;
    (void)mavlink_finalize_message_chan(&msg, sysid, compid, MAVLINK_COMM_3, e->min_msg_len,
                                        e->max_msg_len, e->crc_extra);
    return msg;
}

// One heartbeat to inject: who sent it, the channel it arrives on and the vehicle type it carries.
// The tests fill it by position, so the field order matters.
struct Learned {
    uint8_t sysid, compid, channel, mavtype;
};

// Each test gets a new fake and a new router, so no route carries over between tests. The router
// is given a pointer to the fake, which is declared first and therefore destroyed last.
class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This identity is a global other tests may change, so it is set again for each test; the
        // expectations for "us" and for our own echo depend on it.
        mavlink_system.sysid = 1;
        mavlink_system.compid = 1;
        routing.set_channels(&channels);
    }
    // Routes learned from heartbeats, then the fake's record cleared.
    void learn(const std::vector<Learned> &routes)
    {
        for (const Learned &r : routes) {
            (void)routing.check_and_forward(
                r.channel, frame(MAVLINK_MSG_ID_HEARTBEAT, r.sysid, r.compid, 0, 0, r.mavtype));
        }
        // The teaching heartbeats are themselves forwarded to other channels, and those writes
        // would otherwise mix with the ones under test.
        channels.written.clear();
        channels.frames.clear();
    }
    FakeChannels channels;
    MAVLink_routing routing;
};

// Each case starts from the same four routes and sends one frame. The local column is the expected
// return value, and written is the exact list of channels in write order.
TEST_F(Routing, DecisionTable)
{
    // Routes: the gimbal (1, 154) on channel 2, a companion (1, 191) on
    // channel 3, the ground station (255, 190) on channel 1, system 42 on
    // channel 4.
    const std::vector<Learned> routes = {
        {1, 154, 2, 26}, {1, 191, 3, 18}, {255, 190, 1, 6}, {42, 1, 4, 10}};
    struct Case {
        const char *what;
        uint8_t private_mask;
        uint8_t in_chan;
        uint32_t msgid;
        uint8_t sysid, compid, tsys, tcomp;
        bool local;
        std::vector<uint8_t> written;
    };
    // An unmatched component is treated differently by system. Component 99 of system 1 has no
    // route, so the frame is handled here, while component 7 of system 42 is still sent to channel
    // 4, where that system was heard. A signing key is written nowhere, even when its target has a
    // route: for the gimbal it is handled here, for system 42 it is neither handled nor passed on.
    const Case cases[] = {
        {"command to the gimbal", 0, 1, MAVLINK_MSG_ID_COMMAND_LONG, 255, 190, 1, 154, false, {2}},
        {"command to an unknown component of ours",
         0,
         1,
         MAVLINK_MSG_ID_COMMAND_LONG,
         255,
         190,
         1,
         99,
         true,
         {}},
        {"command to us", 0, 1, MAVLINK_MSG_ID_COMMAND_LONG, 255, 190, 1, 1, true, {}},
        {"command to system 42", 0, 1, MAVLINK_MSG_ID_COMMAND_LONG, 255, 190, 42, 1, false, {4}},
        {"command to system 42, any component",
         0,
         1,
         MAVLINK_MSG_ID_COMMAND_LONG,
         255,
         190,
         42,
         7,
         false,
         {4}},
        {"command to an unknown system",
         0,
         1,
         MAVLINK_MSG_ID_COMMAND_LONG,
         255,
         190,
         77,
         1,
         false,
         {}},
        {"broadcast list: everyone but the sender",
         0,
         1,
         MAVLINK_MSG_ID_PARAM_REQUEST_LIST,
         255,
         190,
         0,
         0,
         true,
         {2, 3, 4}},
        {"our system, every component",
         0,
         1,
         MAVLINK_MSG_ID_PARAM_REQUEST_LIST,
         255,
         190,
         1,
         0,
         true,
         {2, 3}},
        {"from a private channel for system 42",
         1U << 1,
         1,
         MAVLINK_MSG_ID_COMMAND_LONG,
         255,
         190,
         42,
         1,
         false,
         {}},
        {"from a private channel for us",
         1U << 1,
         1,
         MAVLINK_MSG_ID_PARAM_REQUEST_LIST,
         255,
         190,
         0,
         0,
         true,
         {}},
        {"a private destination takes exact targets",
         1U << 2,
         1,
         MAVLINK_MSG_ID_COMMAND_LONG,
         255,
         190,
         1,
         154,
         false,
         {2}},
        {"and no broadcast",
         1U << 2,
         1,
         MAVLINK_MSG_ID_PARAM_REQUEST_LIST,
         255,
         190,
         0,
         0,
         true,
         {3, 4}},
        {"radio report", 0, 1, MAVLINK_MSG_ID_RADIO_STATUS, 51, 68, 0, 0, true, {}},
        {"traffic report", 0, 1, MAVLINK_MSG_ID_ADSB_VEHICLE, 255, 190, 0, 0, true, {}},
        {"signing key for us", 0, 1, MAVLINK_MSG_ID_SETUP_SIGNING, 255, 190, 1, 1, true, {}},
        {"signing key for all", 0, 1, MAVLINK_MSG_ID_SETUP_SIGNING, 255, 190, 0, 0, true, {}},
        {"signing key for the gimbal",
         0,
         1,
         MAVLINK_MSG_ID_SETUP_SIGNING,
         255,
         190,
         1,
         154,
         true,
         {}},
        {"signing key for system 42",
         0,
         1,
         MAVLINK_MSG_ID_SETUP_SIGNING,
         255,
         190,
         42,
         1,
         false,
         {}},
        {"our own frame come back", 0, 1, MAVLINK_MSG_ID_PARAM_REQUEST_LIST, 1, 1, 0, 0, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        routing.reset();
        // Routes are learned with all channels public, so the case's private mask acts on the
        // tested frame alone.
        channels.private_mask = 0;
        learn(routes);
        channels.private_mask = c.private_mask;
        const mavlink_message_t msg = frame(c.msgid, c.sysid, c.compid, c.tsys, c.tcomp);
        EXPECT_EQ(routing.check_and_forward(c.in_chan, msg), c.local);
        EXPECT_EQ(channels.written, c.written);
        // Written as received: the same bytes, signature block included.
        for (const mavlink_message_t &out : channels.frames) {
            uint8_t a[MAVLINK_MAX_PACKET_LEN], b[MAVLINK_MAX_PACKET_LEN];
            const uint16_t na = mavlink_msg_to_send_buffer(a, &msg);
            // Equal lengths are asserted first because the comparison below reads na bytes from
            // both buffers.
            ASSERT_EQ(mavlink_msg_to_send_buffer(b, &out), na);
            EXPECT_EQ(memcmp(a, b, na), 0);
        }
    }
}

// Routes are not reset between these cases. The first heartbeat also teaches (255, 190) on channel
// 0, which changes no expected list because 0 is the incoming channel anyway.
TEST_F(Routing, HeartbeatsGoToOtherPublicActiveChannelsWithoutTheSender)
{
    learn({{255, 190, 2, 6}});
    struct Case {
        const char *what;
        uint8_t active, private_mask;
        uint8_t in_chan;
        std::vector<uint8_t> written;
    };
    // From channels 0 to 4, the incoming 0 and the sender's own 2 drop out, leaving 1, 3 and 4.
    // Mask 0x0F clears bit 4, so just 1 and 3 remain.
    const Case cases[] = {
        {"all active", 0x1F, 0, 0, {1, 3, 4}}, // 2 already routes (255, 190)
        {"3 private", 0x1F, 1U << 3, 0, {1, 4}},
        {"4 inactive", 0x0F, 0, 0, {1, 3}},
        {"from a private channel", 0x1F, 1U << 0, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        channels.written.clear();
        channels.active_mask = c.active;
        channels.private_mask = c.private_mask;
        EXPECT_TRUE(
            routing.check_and_forward(c.in_chan, frame(MAVLINK_MSG_ID_HEARTBEAT, 255, 190)));
        EXPECT_EQ(channels.written, c.written);
    }
    // Without room a heartbeat is skipped and no out-of-space is counted.
    channels.written.clear();
    // The last case left channel 0 private, which would stop all forwarding here.
    channels.private_mask = 0;
    channels.active_mask = 0x1F;
    // Five bytes is shorter than any MAVLink frame, so channel 1 must refuse while 3 and 4 still
    // get theirs.
    channels.room[1] = 5;
    EXPECT_TRUE(routing.check_and_forward(0, frame(MAVLINK_MSG_ID_HEARTBEAT, 255, 190)));
    EXPECT_EQ(channels.written, (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(channels.out_of_space[1], 0);
}

// The frame is for the gimbal, so the result is false even though it could not be delivered: lack
// of room does not make it ours. Ten bytes is below the 12 that even an empty MAVLink 2 frame
// needs.
TEST_F(Routing, ForwardingWithoutRoomCountsOnce)
{
    learn({{1, 154, 2, 26}});
    channels.room[2] = 10;
    EXPECT_FALSE(
        routing.check_and_forward(1, frame(MAVLINK_MSG_ID_COMMAND_LONG, 255, 190, 1, 154)));
    EXPECT_TRUE(channels.written.empty());
    EXPECT_EQ(channels.out_of_space[2], 1);
}

TEST_F(Routing, TableHoldsTwentyRoutes)
{
    std::vector<Learned> routes;
    for (uint8_t i = 0; i < 20; i++) {
        // Components 100 to 119 of our own system, all on channel 2, fill the table exactly.
        routes.push_back({1, uint8_t(100 + i), 2, 0});
    }
    learn(routes);
    EXPECT_EQ(routing.num_routes(), 20);
    // The same triple again and an echo of ourselves are not new routes;
    // nothing from system 0 is learned.
    learn({{1, 100, 2, 0}, {1, 1, 3, 0}, {0, 5, 3, 0}, {1, 0, 3, 0}});
    EXPECT_EQ(routing.num_routes(), 20);
    // The 21st is not learned: a frame for it is ours to handle.
    learn({{1, 154, 3, 26}});
    EXPECT_EQ(routing.num_routes(), 20);
    EXPECT_TRUE(routing.check_and_forward(1, frame(MAVLINK_MSG_ID_COMMAND_LONG, 255, 190, 1, 154)));
    EXPECT_TRUE(channels.written.empty());
    // A known one still goes through, once per channel.
    EXPECT_FALSE(
        routing.check_and_forward(1, frame(MAVLINK_MSG_ID_COMMAND_LONG, 255, 190, 1, 119)));
    // Component 119 was learned last (100 + 19), so this also shows that the twentieth entry is
    // searched.
    EXPECT_EQ(channels.written, (std::vector<uint8_t>{2}));
}

// The channel is part of what identifies a route, so a component heard on two links gets a copy on
// each.
TEST_F(Routing, SameComponentOnTwoChannelsIsTwoRoutes)
{
    learn({{1, 154, 2, 26}, {1, 154, 3, 26}});
    EXPECT_EQ(routing.num_routes(), 2);
    EXPECT_FALSE(
        routing.check_and_forward(1, frame(MAVLINK_MSG_ID_COMMAND_LONG, 255, 190, 1, 154)));
    EXPECT_EQ(channels.written, (std::vector<uint8_t>{2, 3}));
}

// Components 154 and 155 share channel 2 and get one send between them; 100 adds channel 3.
// Channels 1 and 4 lead to systems 255 and 42, not ours, and are left out.
TEST_F(Routing, SendToComponentsOncePerChannel)
{
    learn({{1, 154, 2, 26}, {1, 155, 2, 0}, {1, 100, 3, 0}, {255, 190, 1, 6}, {42, 1, 4, 0}});
    const uint8_t payload[4] = {1, 2, 3, 4};
    routing.send_to_components(MAVLINK_MSG_ID_COMMAND_LONG, payload, sizeof(payload));
    EXPECT_EQ(channels.sent, (std::vector<uint8_t>{2, 3}));
    channels.sent.clear();
    routing.send_to_components(0xFFFFFF, payload, sizeof(payload)); // no such message
    // The fake's send() accepts any id, so an empty list means the router itself stopped before
    // sending.
    EXPECT_TRUE(channels.sent.empty());
}

// Both (1, 191) and (2, 191) have type 18; the one learned earlier wins.
TEST_F(Routing, FindByMavtypeGivesTheFirstRoute)
{
    // MAV_TYPE 18 is an onboard controller (a companion computer).
    learn({{1, 154, 2, 26}, {1, 191, 3, 18}, {2, 191, 4, 18}});
    uint8_t sysid = 0, compid = 0, channel = 0;
    ASSERT_TRUE(routing.find_by_mavtype(18, sysid, compid, channel));
    EXPECT_EQ(sysid, 1);
    EXPECT_EQ(compid, 191);
    EXPECT_EQ(channel, 3);
    EXPECT_FALSE(routing.find_by_mavtype(2, sysid, compid, channel));
    // A route first heard without a heartbeat takes the type of its first one.
    routing.reset();
    (void)routing.check_and_forward(2, frame(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, 7, 8, 0, 0));
    // The request taught the route but carries no vehicle type, so a search by type cannot match
    // it yet.
    EXPECT_FALSE(routing.find_by_mavtype(18, sysid, compid, channel));
    (void)routing.check_and_forward(2, frame(MAVLINK_MSG_ID_HEARTBEAT, 7, 8, 0, 0, 18));
    EXPECT_TRUE(routing.find_by_mavtype(18, sysid, compid, channel));
    // The reset removed the earlier type 18 routes, so this match can come only from the heartbeat
    // of (7, 8).
    EXPECT_EQ(sysid, 7);
}

} // namespace

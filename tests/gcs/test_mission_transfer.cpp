// The item transfer of the mission, rally and fence lists over one link,
// against stores in memory: uploads (the vehicle asks for each item),
// downloads, clearing, partial updates, time-outs and the refusals of the
// MAVLink mission protocol. Replies are read back from the port with the
// runtime's parser and written as short words ("REQ 1 0": MISSION_REQUEST
// seq 1 of mission type 0; "ACK 13 0": MISSION_ACK INVALID_SEQUENCE).
// Result numbers are the protocol's: 0 ACCEPTED, 1 ERROR, 2
// UNSUPPORTED_FRAME, 3 UNSUPPORTED, 4 NO_SPACE, 12 INVALID_PARAM7, 13
// INVALID_SEQUENCE, 14 DENIED, 15 OPERATION_CANCELLED.

#include "gcs/MissionItemProtocol.hpp"
#include "tests/gcs/GcsFixture.hpp"
#include "tests/gcs/MissionFakes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace gcs_test {
namespace {

using Replies = std::vector<std::string>;

// The mission types as they stand on the wire. They also index front->missionitemprotocols in
// prot() and form the last number of most reply words.
constexpr uint8_t MISSION = 0, FENCE = 1, RALLY = 2;

// Each builder packs one message and passes it to step(), which runs one receive and one send
// cycle and returns replies(). As replies() empties the port, a test sees just what its last call
// caused, in the order sent. The words leave out most fields; last_ack and last_item keep the
// latest full message for tests that need a target or a coordinate.
class MissionTransfer : public LinkFixture {
protected:
    void SetUp() override
    {
        LinkFixture::SetUp();
        hal_test::set_time_us(2000000); // past the telemetry delay
        front->set_mission_store(&mission);
        front->set_rally_store(&rally);
        // Without this store the fence list does not exist, which is what the tests expecting "ACK
        // 3 1" for FENCE rely on.
        if (with_fence) {
            front->set_fence_store(&fence);
        }
        // Has to follow the set_..._store() calls, because the lists are created for the stores
        // known at this point.
        front->create_missionitemprotocols();
        // A first frame makes the link active, so texts reach it.
        uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
        receive(MAVLINK_MSG_ID_HEARTBEAT, payload);
        front->update_receive();
        front->update_send();
        // Drops what the link sent while starting up, or it would appear among the replies to a
        // test's first message.
        port.bytes.clear();
    }

    // Sends one frame from 255/compid, runs a receive and a send cycle and
    // returns the replies.
    Replies step(uint32_t msgid, const uint8_t *payload, uint8_t compid = 190)
    {
        // The clock does not move here. A whole exchange made of step() calls happens at one
        // instant, so no request repeats and no upload times out until a test calls cycle_at().
        receive(msgid, payload, 255, compid);
        front->update_receive();
        front->update_send();
        return replies();
    }
    // A send cycle at at_ms.
    Replies cycle_at(uint32_t at_ms)
    {
        now_ms = at_ms;
        hal_test::set_time_us(uint64_t(at_ms) * 1000U);
        front->update_send();
        return replies();
    }
    // Lets any upload under way time out, for the next row of a table.
    void abandon()
    {
        (void)cycle_at(now_ms + 9000);
        (void)replies();
    }
    // Matches the 2000000 us set in SetUp() and follows the clock through cycle_at(). abandon()
    // adds 9000 ms to it, which is more than the 8000 ms after which a stalled upload ends.
    uint32_t now_ms = 2000;

    // Announces an upload of n items. compid lets a test speak as a second station, since 255/190
    // and 255/191 count as different uploaders.
    Replies count(uint16_t n, uint8_t type = MISSION, uint8_t compid = 190)
    {
        mavlink_mission_count_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.count = n;
        m.mission_type = type;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_count_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_COUNT, p, compid);
    }
    // The position and height depend on seq, so an item stored in the wrong place is noticed: seq
    // 2 has x 515000002, y -999998 and z 12.
    static mavlink_mission_item_int_t waypoint(uint16_t seq, uint8_t type = MISSION)
    {
        mavlink_mission_item_int_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.seq = seq;
        // 5100 is the protocol's rally point command and 16 its waypoint; the rally store refuses
        // a waypoint, as RallyStoreRefusalEndsTheUpload shows.
        m.command = type == RALLY ? 5100 : 16;
        m.frame = 3;
        m.x = 515000000 + seq;
        m.y = -1000000 + seq;
        m.z = 10.0f + seq;
        m.mission_type = type;
        return m;
    }
    Replies item(const mavlink_mission_item_int_t &m, uint8_t compid = 190)
    {
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_item_int_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_ITEM_INT, p, compid);
    }
    Replies item(uint16_t seq, uint8_t type = MISSION, uint8_t compid = 190)
    {
        return item(waypoint(seq, type), compid);
    }
    // The older MISSION_ITEM carries x and y as float degrees, so the vehicle has to scale them by
    // 1e7 before storing.
    Replies legacy_item(uint16_t seq)
    {
        mavlink_mission_item_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.seq = seq;
        m.command = 16;
        m.frame = 3;
        // 51.5 is exact in a float and scales to exactly 515000000. The -0.1 below is not exact,
        // so x is the coordinate to compare.
        m.x = 51.5f;
        m.y = -0.1f;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_item_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_ITEM, p);
    }
    Replies request_int(uint16_t seq, uint8_t type = MISSION)
    {
        mavlink_mission_request_int_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.seq = seq;
        m.mission_type = type;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_request_int_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_REQUEST_INT, p);
    }
    // The older request is answered with a MISSION_ITEM in floats ("FITEM"), where request_int()
    // gets a MISSION_ITEM_INT ("ITEM").
    Replies request(uint16_t seq, uint8_t type = MISSION)
    {
        mavlink_mission_request_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.seq = seq;
        m.mission_type = type;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_request_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_REQUEST, p);
    }
    Replies list(uint8_t type = MISSION)
    {
        mavlink_mission_request_list_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.mission_type = type;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_request_list_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_REQUEST_LIST, p);
    }
    Replies clear_all(uint8_t type = MISSION)
    {
        mavlink_mission_clear_all_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.mission_type = type;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_clear_all_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_CLEAR_ALL, p);
    }
    // Both ends are inclusive: partial(2, 3) makes the vehicle ask for items 2 and 3, partial(2,
    // 2) for one item. The indexes are signed, which lets a test send -1.
    Replies partial(int16_t start, int16_t end, uint8_t type = MISSION, uint8_t compid = 190)
    {
        mavlink_mission_write_partial_list_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.start_index = start;
        m.end_index = end;
        m.mission_type = type;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_mission_write_partial_list_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_MISSION_WRITE_PARTIAL_LIST, p, compid);
    }
    // The rally protocol's own single-point request. It has no mission type and is answered with a
    // RALLY_POINT or a text, not with a MISSION_ACK.
    Replies rally_fetch(uint8_t idx)
    {
        mavlink_rally_fetch_point_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.idx = idx;
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_rally_fetch_point_pack_payload(p, &m);
        return step(MAVLINK_MSG_ID_RALLY_FETCH_POINT, p);
    }

    // The transfer's frames on the port since the last call, as words.
    Replies replies()
    {
        Replies out;
        for (const mavlink_message_t &msg : sent_frames()) {
            switch (msg.msgid) {
            case MAVLINK_MSG_ID_MISSION_ACK: {
                mavlink_mission_ack_t m;
                mavlink_msg_mission_ack_decode(&msg, &m);
                // Each ACK overwrites the one before, so after a step with several ACKs this holds
                // the last.
                last_ack = m;
                out.push_back("ACK " + std::to_string(m.type) + " " +
                              std::to_string(m.mission_type));
                break;
            }
            case MAVLINK_MSG_ID_MISSION_REQUEST: {
                mavlink_mission_request_t m;
                mavlink_msg_mission_request_decode(&msg, &m);
                last_request = m;
                out.push_back("REQ " + std::to_string(m.seq) + " " +
                              std::to_string(m.mission_type));
                break;
            }
            case MAVLINK_MSG_ID_MISSION_COUNT: {
                mavlink_mission_count_t m;
                mavlink_msg_mission_count_decode(&msg, &m);
                out.push_back("COUNT " + std::to_string(m.count) + " " +
                              std::to_string(m.mission_type));
                break;
            }
            case MAVLINK_MSG_ID_MISSION_ITEM_INT: {
                mavlink_mission_item_int_t m;
                mavlink_msg_mission_item_int_decode(&msg, &m);
                last_item = m;
                out.push_back("ITEM " + std::to_string(m.seq) + " " + std::to_string(m.command) +
                              " " + std::to_string(m.mission_type));
                break;
            }
            case MAVLINK_MSG_ID_MISSION_ITEM: {
                mavlink_mission_item_t m;
                mavlink_msg_mission_item_decode(&msg, &m);
                out.push_back("FITEM " + std::to_string(m.seq) + " " + std::to_string(m.command));
                break;
            }
            case MAVLINK_MSG_ID_RALLY_POINT: {
                mavlink_rally_point_t m;
                mavlink_msg_rally_point_decode(&msg, &m);
                out.push_back("RALLY " + std::to_string(m.idx) + " " + std::to_string(m.count));
                break;
            }
            case MAVLINK_MSG_ID_STATUSTEXT: {
                mavlink_statustext_t t;
                mavlink_msg_statustext_decode(&msg, &t);
                // The text field is 50 bytes and has no terminating null when full. The
                // MISSION_ITEM warning checked below is exactly 50 letters long, so an unbounded
                // read would run past the field.
                out.push_back("TEXT " + std::string(t.text, strnlen(t.text, sizeof(t.text))));
                break;
            }
            // Heartbeats and other periodic messages share the port and are skipped, so they
            // cannot disturb a comparison.
            default:
                break;
            }
        }
        // Consumes the frames: without this, the next call would return these replies again ahead
        // of its own.
        port.bytes.clear();
        return out;
    }

    // Dereferences the entry without a check, so the type must be one whose store SetUp() has set:
    // FENCE is valid in FenceTransfer alone.
    MissionItemProtocol &prot(uint8_t type) { return *front->missionitemprotocols[type]; }

    // Read by SetUp(), so a derived fixture has to set it before calling the base version; in a
    // test body it would come too late.
    bool with_fence = false;
    // Starts with one item, home at index 0. Pushing waypoint(1), waypoint(2) and so on therefore
    // puts every item at the position its seq names.
    FakeMissionStore mission;
    FakeRallyStore rally;
    FakeFenceStore fence;
    mavlink_mission_ack_t last_ack{};
    mavlink_mission_request_t last_request{};
    mavlink_mission_item_int_t last_item{};
};

// The same transfer with a fence store present. store_six() fills the stored fence and vertex()
// builds items at other coordinates, so a test can tell uploaded items from those that were there
// before.
class FenceTransfer : public MissionTransfer {
protected:
    void SetUp() override
    {
        with_fence = true;
        MissionTransfer::SetUp();
    }
    // Six stored items: a return point, a four-vertex inclusion polygon
    // and an exclusion circle.
    void store_six()
    {
        // The resulting order matters to the tests: 0 is the return point, 1 to 4 are the
        // polygon's vertices and 5 is the circle.
        fence.items.clear();
        GCS_FenceItem r{GCS_FenceItem::Type::RETURN_POINT, 515000000, -1000000, 0, 0.0f};
        fence.items.push_back(r);
        // Each vertex carries the polygon's vertex count, 4, and lies 1000 units from the last, so
        // the latitudes run from 515000000 to 515003000.
        for (int32_t i = 0; i < 4; i++) {
            fence.items.push_back(GCS_FenceItem{GCS_FenceItem::Type::POLYGON_INCLUSION,
                                                515000000 + i * 1000, -1000000 + i * 1000, 4,
                                                0.0f});
        }
        fence.items.push_back(
            GCS_FenceItem{GCS_FenceItem::Type::CIRCLE_EXCLUSION, 515001000, -999000, 0, 25.0f});
    }
    // By default a vertex of an inclusion polygon (5001) in the global frame 0. param1 is the
    // vertex count for this command; for a circle it is the radius, so a 5003 built here has a
    // radius of 4 m.
    static mavlink_mission_item_int_t vertex(uint16_t seq, uint16_t command = 5001,
                                             uint8_t frame = 0)
    {
        mavlink_mission_item_int_t m = waypoint(seq, FENCE);
        m.command = command;
        m.frame = frame;
        m.param1 = 4.0f;
        // Far from the 515000000 range of store_six(): vertex(2) has latitude 520000002, which in
        // fence.written marks it as new.
        m.x = 520000000 + seq;
        m.y = -2000000 - seq;
        return m;
    }
};

// ---------------------------------------------------------------- upload

TEST_F(MissionTransfer, UploadRequestsEachItemAndAcceptsOnceComplete)
{
    // COUNT 3: the vehicle asks for 0, 1, 2 in turn; item 1 sent twice is
    // refused without ending the upload.
    struct Step {
        const char *what;
        Replies expected;
    };
    const Step steps[] = {
        {"count 3", {"REQ 0 0"}},
        {"item 0", {"REQ 1 0"}},
        {"item 1", {"REQ 2 0"}},
        {"item 1", {"ACK 13 0"}},
        {"item 2", {"ACK 0 0", "TEXT Flight plan received"}},
    };
    for (const Step &s : steps) {
        Replies got;
        if (strcmp(s.what, "count 3") == 0) {
            got = count(3);
        } else {
            // Character 5 of "item 1" is the digit, so the step names work for seq 0 to 9 only.
            got = item(uint16_t(s.what[5] - '0'));
        }
        EXPECT_EQ(got, s.expected) << s.what;
    }
    // Three items although four were sent: the repeated item 1 was not appended. The size is
    // asserted because the loop below indexes the list.
    ASSERT_EQ(mission.items.size(), 3U);
    for (uint16_t i = 0; i < 3; i++) {
        EXPECT_EQ(mission.items[i].x, 515000000 + i);
        EXPECT_EQ(mission.items[i].z, 10.0f + float(i));
    }
    // Requests and the ACK go to the uploader.
    EXPECT_EQ(last_ack.target_system, 255);
    EXPECT_EQ(last_ack.target_component, 190);
    EXPECT_FALSE(prot(MISSION).receiving());
}

TEST_F(MissionTransfer, UploadReplacesStoredItemsAndAppendsAtTheEnd)
{
    for (uint16_t i = 1; i < 5; i++) {
        mission.items.push_back(waypoint(i));
        // Marks the old items. An uploaded item 2 has z 12, so a 99 left at the end would mean the
        // item was not replaced.
        mission.items.back().z = 99.0f;
    }
    // COUNT 3 of a 5-item mission: truncated to 3, each item replaces.
    EXPECT_EQ(count(3), (Replies{"REQ 0 0"}));
    // Checked before an item has arrived: the list is cut when the COUNT is accepted, and the old
    // items that remain are overwritten one by one.
    EXPECT_EQ(mission.items.size(), 3U);
    (void)item(0);
    (void)item(1);
    EXPECT_EQ(item(2), (Replies{"ACK 0 0", "TEXT Flight plan received"}));
    EXPECT_EQ(mission.items[2].z, 12.0f);
}

TEST_F(MissionTransfer, AnotherStationIsDeniedAndTheUploadGoesOn)
{
    EXPECT_EQ(count(3), (Replies{"REQ 0 0"}));
    // Component 191 is another station: COUNT, a partial list and the
    // right item are all DENIED to it.
    EXPECT_EQ(count(2, MISSION, 191), (Replies{"ACK 14 0"}));
    // The refusal goes to the station that was refused, not to the uploader.
    EXPECT_EQ(last_ack.target_component, 191);
    EXPECT_EQ(partial(0, 0, MISSION, 191), (Replies{"ACK 14 0"}));
    EXPECT_EQ(item(0, MISSION, 191), (Replies{"ACK 14 0"}));
    // The item 0 from component 191 was not taken: the vehicle still expects 0 from the uploader
    // and moves on to 1 only now.
    EXPECT_EQ(item(0), (Replies{"REQ 1 0"}));
    EXPECT_EQ(item(1), (Replies{"REQ 2 0"}));
    EXPECT_EQ(item(2), (Replies{"ACK 0 0", "TEXT Flight plan received"}));
    EXPECT_EQ(last_ack.target_component, 190);
}

TEST_F(MissionTransfer, TheSameStationRestartsItsUpload)
{
    EXPECT_EQ(count(3), (Replies{"REQ 0 0"}));
    EXPECT_EQ(item(0), (Replies{"REQ 1 0"}));
    // A new COUNT from the uploader starts over at item 0, and the first count of 3 is forgotten:
    // the upload is complete after two items.
    EXPECT_EQ(count(2), (Replies{"REQ 0 0"}));
    EXPECT_EQ(item(0), (Replies{"REQ 1 0"}));
    EXPECT_EQ(item(1), (Replies{"ACK 0 0", "TEXT Flight plan received"}));
    EXPECT_EQ(mission.items.size(), 2U);
}

TEST_F(MissionTransfer, CountRefusals)
{
    struct Case {
        const char *what;
        uint16_t count;
        uint8_t type;
        bool refuse_clear;
        Replies expected;
    };
    const Case cases[] = {
        {"one past the capacity",
         309,
         MISSION,
         false,
         {"ACK 4 0", "TEXT Only 308 items are supported"}},
        {"the capacity", 308, MISSION, false, {"REQ 0 0"}},
        {"rally one past its 30",
         31,
         RALLY,
         false,
         {"ACK 4 2", "TEXT Only 30 items are supported"}},
        {"mission type 3", 1, 3, false, {"ACK 3 3"}},
        {"no fence store", 1, FENCE, false, {"ACK 3 1"}},
        {"0 empties the mission", 0, MISSION, false, {"ACK 0 0", "TEXT Flight plan received"}},
        {"0 while armed and running", 0, MISSION, true, {"ACK 1 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every row starts with two items, home and one waypoint, so a refused clear (2 left) can
        // be told from one that was carried out (0 left).
        mission.items.resize(1);
        mission.items.push_back(waypoint(1));
        mission.refuse_clear = c.refuse_clear;
        EXPECT_EQ(count(c.count, c.type), c.expected);
        if (c.count == 0) {
            // COUNT 0 removes home as well, while clear_all() leaves it in place, as the ClearAll
            // test shows.
            EXPECT_EQ(mission.items.size(), c.refuse_clear ? 2U : 0U);
        }
        // The row at exactly 308 leaves an upload open. It has to time out here, or the next row's
        // COUNT would arrive in the middle of it.
        abandon();
    }
}

TEST_F(MissionTransfer, ItemRefusals)
{
    // Each row: an upload of COUNT 3 gets item 0, then the row's item 1.
    struct Case {
        const char *what;
        uint16_t command;
        // For command 177 this is the item to jump to. COUNT 3 makes 2 the last index, so a jump
        // to 2 is accepted before item 2 has arrived, while 3, 0 and NaN are refused.
        float param1;
        uint16_t seq;
        Replies expected;
        // A wrong seq is answered and the upload waits for the right item; an item with bad
        // content ends the upload, and the station has to start again.
        bool still_receiving;
    };
    const Case cases[] = {
        {"seq ahead", 16, 0.0f, 2, {"ACK 13 0"}, true},
        {"seq behind", 16, 0.0f, 0, {"ACK 13 0"}, true},
        {"jump to 0", 177, 0.0f, 1, {"ACK 1 0"}, false},
        {"jump to NaN", 177, __builtin_nanf(""), 1, {"ACK 1 0"}, false},
        {"jump past this upload", 177, 3.0f, 1, {"ACK 1 0"}, false},
        {"jump to this upload's last index", 177, 2.0f, 1, {"REQ 2 0"}, true},
        {"jump to an item stored before", 177, 1.0f, 1, {"REQ 2 0"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Back to home alone, so items accepted in one row cannot make a jump target valid in the
        // next.
        mission.items.resize(1);
        EXPECT_EQ(count(3), (Replies{"REQ 0 0"}));
        EXPECT_EQ(item(0), (Replies{"REQ 1 0"}));
        mavlink_mission_item_int_t m = waypoint(c.seq);
        m.command = c.command;
        m.param1 = c.param1;
        EXPECT_EQ(item(m), c.expected);
        EXPECT_EQ(prot(MISSION).receiving(), c.still_receiving);
        abandon();
    }
}

TEST_F(MissionTransfer, ItemOutsideAnUploadIsAnError)
{
    // With no COUNT before it the vehicle expects no item, so it answers ERROR and not
    // INVALID_SEQUENCE, which is kept for a wrong seq within an upload.
    EXPECT_EQ(item(0), (Replies{"ACK 1 0"}));
    // A fence item with no fence list is unsupported.
    EXPECT_EQ(item(0, FENCE), (Replies{"ACK 3 1"}));
}

TEST_F(MissionTransfer, UnansweredRequestRepeatsAndAStalledUploadIsCancelled)
{
    EXPECT_EQ(count(3), (Replies{"REQ 0 0"}));
    // After 1000 ms plus the radio slow-down (0) the request repeats.
    EXPECT_EQ(cycle_at(3000), Replies{});
    // The COUNT came at 2000 ms. At 3000 exactly 1000 ms have passed and nothing is sent; the
    // repeat needs more than that, so it comes at 3001.
    EXPECT_EQ(cycle_at(3001), (Replies{"REQ 0 0"}));
    EXPECT_TRUE(link().requesting_mission_items());
    // 8000 ms after the last item (the COUNT here) the upload ends.
    EXPECT_EQ(cycle_at(10000), (Replies{"REQ 0 0"}));
    // The same strict limit: 10000 is 8000 ms after the COUNT and still repeats the request, 10001
    // ends the upload. Repeated requests do not extend the time, as only the station's messages
    // count.
    EXPECT_EQ(cycle_at(10001), (Replies{"ACK 15 0", "TEXT Mission upload timeout"}));
    EXPECT_FALSE(prot(MISSION).receiving());
    EXPECT_FALSE(link().requesting_mission_items());
    // Once cancelled, the upload leaves nothing due: neither the request nor the ACK is sent
    // again.
    EXPECT_EQ(cycle_at(20000), Replies{});
}

TEST_F(MissionTransfer, GuidedAndAltitudeItemsNeverTouchTheMission)
{
    struct Case {
        uint8_t current;
        // What the fake's guided handler returns; the vehicle passes it on as the ACK's result, 0
        // for ACCEPTED and 1 for ERROR.
        uint8_t guided_answer;
        Replies expected;
        int guided_calls;
    };
    const Case cases[] = {
        {2, 0, {"ACK 0 0"}, 1},
        {2, 1, {"ACK 1 0"}, 1},
        {3, 0, {"ACK 1 0"}, 0}, // the fake has no altitude handler: refused
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.current));
        mission.items.resize(1);
        mission.guided_calls = 0;
        mission.guided_answer = c.guided_answer;
        mavlink_mission_item_int_t m = waypoint(1);
        // No upload is open, so an ordinary item would just get ERROR. The value 2 sends the item
        // to the guided handler instead, which guided_calls confirms; 3 must not reach that
        // handler.
        m.current = c.current;
        EXPECT_EQ(item(m), c.expected);
        EXPECT_EQ(mission.items.size(), 1U);
        EXPECT_EQ(mission.guided_calls, c.guided_calls);
    }
}

TEST_F(MissionTransfer, LegacyItemWarnsOncePerUpload)
{
    const char *warning = "TEXT got MISSION_ITEM; GCS should send MISSION_ITEM_INT";
    // The second pass shows that a new upload brings the warning back, while within one upload
    // only the first old-style item draws it.
    for (int upload = 0; upload < 2; upload++) {
        SCOPED_TRACE(upload);
        EXPECT_EQ(count(2), (Replies{"REQ 0 0"}));
        EXPECT_EQ(legacy_item(0), (Replies{"REQ 1 0", warning}));
        EXPECT_EQ(legacy_item(1), (Replies{"ACK 0 0", "TEXT Flight plan received"}));
    }
    // Degrees times 1e7 in the store.
    EXPECT_EQ(mission.items[1].x, 515000000);
}

// ---------------------------------------------------------------- download

TEST_F(MissionTransfer, Download)
{
    mission.items.push_back(waypoint(1));
    mission.items.push_back(waypoint(2));
    // The store's current item is reported in the current field of the downloaded item, so item 2
    // must carry 1 and item 0 must carry 0.
    mission.current = 2;
    // The count includes home: two waypoints were added, three items are offered.
    EXPECT_EQ(list(), (Replies{"COUNT 3 0"}));
    EXPECT_EQ(request_int(0), (Replies{"ITEM 0 16 0"}));
    EXPECT_EQ(last_item.current, 0);
    EXPECT_EQ(request_int(2), (Replies{"ITEM 2 16 0"}));
    EXPECT_EQ(last_item.current, 1);
    EXPECT_EQ(last_item.autocontinue, 1);
    EXPECT_EQ(last_item.x, 515000002);
    EXPECT_EQ(last_item.target_system, 255);
    EXPECT_EQ(last_item.target_component, 190);
    // Past the end: the real count first, then ERROR.
    EXPECT_EQ(request_int(3), (Replies{"COUNT 3 0", "ACK 1 0"}));
    // Far past the end is treated like one past it. The COUNT sent ahead of the error tells the
    // station how long the list really is.
    EXPECT_EQ(request_int(5), (Replies{"COUNT 3 0", "ACK 1 0"}));
}

TEST_F(MissionTransfer, HomeIsServedEvenFromAnEmptyMission)
{
    // A mission without waypoints still reports one item, because home is part of the list and can
    // be downloaded as item 0.
    EXPECT_EQ(list(), (Replies{"COUNT 1 0"}));
    EXPECT_EQ(request_int(0), (Replies{"ITEM 0 16 0"}));
}

TEST_F(MissionTransfer, LegacyRequestIsAnsweredOutsideAnUploadOnly)
{
    mission.items.push_back(waypoint(1));
    const char *warning = "TEXT got MISSION_REQUEST; use MISSION_REQUEST_INT!";
    EXPECT_EQ(request(1), (Replies{"FITEM 1 16", warning}));
    // The second old-style request is served without the warning, which has been given once
    // already.
    EXPECT_EQ(request(1), (Replies{"FITEM 1 16"}));
    EXPECT_EQ(count(2), (Replies{"REQ 0 0"}));
    // During an upload the list is being rewritten: no mixed download.
    EXPECT_EQ(request(1), (Replies{"ACK 14 0"}));
    // Even the uploader itself is refused here; the request comes from the same 255/190 that sent
    // the COUNT.
    EXPECT_EQ(request_int(1), (Replies{"ACK 14 0"}));
    EXPECT_EQ(list(), (Replies{"ACK 14 0"}));
}

TEST_F(MissionTransfer, RequestsForMissingListsAreIgnored)
{
    // A request for a single item of a list that does not exist gets no answer. The messages about
    // a whole list, below, are answered UNSUPPORTED with the type they asked for.
    EXPECT_EQ(request_int(0, FENCE), Replies{});
    EXPECT_EQ(request(0, FENCE), Replies{});
    EXPECT_EQ(request_int(0, 3), Replies{});
    EXPECT_EQ(list(FENCE), (Replies{"ACK 3 1"}));
    EXPECT_EQ(clear_all(FENCE), (Replies{"ACK 3 1"}));
    EXPECT_EQ(partial(0, 0, FENCE), (Replies{"ACK 3 1"}));
}

// ---------------------------------------------------------------- clear, partial

TEST_F(MissionTransfer, ClearAll)
{
    mission.items.push_back(waypoint(1));
    mission.refuse_clear = true;
    EXPECT_EQ(clear_all(), (Replies{"ACK 1 0"}));
    EXPECT_EQ(mission.items.size(), 2U);
    mission.refuse_clear = false;
    // An open upload blocks a clear even though the store would now allow it. The answer is ERROR,
    // not the DENIED that downloads get, and both items stay.
    EXPECT_EQ(count(2), (Replies{"REQ 0 0"}));
    EXPECT_EQ(clear_all(), (Replies{"ACK 1 0"}));
    EXPECT_EQ(mission.items.size(), 2U);
    (void)item(0);
    (void)item(1);
    EXPECT_EQ(clear_all(), (Replies{"ACK 0 0"}));
    // One item is left because clearing keeps home at index 0.
    EXPECT_EQ(mission.items.size(), 1U);
}

TEST_F(MissionTransfer, PartialUpdateBounds)
{
    // Home and three waypoints make four items, so the valid indexes are 0 to 3 and the count is
    // 4.
    for (uint16_t i = 1; i < 4; i++) {
        mission.items.push_back(waypoint(i));
    }
    const char *rejected = "TEXT Flight plan update rejected";
    struct Case {
        // A range may start at the count, which appends: 4..4 is accepted. 5..5 would leave a gap
        // at 4, 1..5 runs past what can be appended, 2..1 is reversed and -1 is no index.
        int16_t start, end;
        Replies expected;
    };
    const Case cases[] = {
        {1, 2, {"REQ 1 0"}},
        {2, 1, {"ACK 1 0", rejected}},
        {5, 5, {"ACK 1 0", rejected}},
        {1, 5, {"ACK 1 0", rejected}},
        {-1, 2, {"ACK 1 0", rejected}},
        {4, 4, {"REQ 4 0"}}, // = count: appends
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        EXPECT_EQ(partial(c.start, c.end), c.expected);
        // An accepted range leaves an upload waiting for its items, so it has to expire before the
        // next row.
        abandon();
    }
}

TEST_F(MissionTransfer, PartialUpdateReplacesOnlyItsItems)
{
    for (uint16_t i = 1; i < 4; i++) {
        mission.items.push_back(waypoint(i));
    }
    EXPECT_EQ(partial(2, 2), (Replies{"REQ 2 0"}));
    mavlink_mission_item_int_t m = waypoint(2);
    // waypoint(2) would have z 12; 77 is a value that no other item has, so it proves the
    // replacement.
    m.z = 77.0f;
    EXPECT_EQ(item(m), (Replies{"ACK 0 0", "TEXT Flight plan received"}));
    // Unlike a COUNT, a partial update does not cut the list: item 3 is still there with its own z
    // of 10 + 3.
    EXPECT_EQ(mission.items.size(), 4U);
    EXPECT_EQ(mission.items[2].z, 77.0f);
    EXPECT_EQ(mission.items[3].z, 13.0f);
}

// ---------------------------------------------------------------- scheduler, capabilities

TEST_F(MissionTransfer, RequestWaitsForRoomAndGoesOutFromTheScheduler)
{
    EXPECT_EQ(count(2), (Replies{"REQ 0 0"}));
    port.space = 10; // below overhead + 5
    uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
    const mavlink_mission_item_int_t m = waypoint(0);
    mavlink_msg_mission_item_int_pack_payload(p, &m);
    // step() is not used because it would also run a send cycle. The test has to look at the link
    // between receiving the item and sending the request.
    receive(MAVLINK_MSG_ID_MISSION_ITEM_INT, p);
    front->update_receive();
    const uint16_t oos = link().out_of_space_count();
    // Shows that sending the request was tried and failed for lack of room, not that it was put
    // off.
    EXPECT_GE(oos, 1U);
    port.space = 4096;
    front->update_send();
    // The clock has not moved since the COUNT, so this is the pending request going out as soon as
    // there is room, not the repeat that comes after 1000 ms.
    EXPECT_EQ(replies(), (Replies{"REQ 1 0"}));
}

TEST_F(MissionTransfer, CapabilitiesNameOnlyTheListsThatExist)
{
    uint8_t payload[MAVLINK_MAX_PAYLOAD_LEN] = {};
    receive(MAVLINK_MSG_ID_AUTOPILOT_VERSION_REQUEST, payload);
    front->update_receive();
    front->update_send();
    bool seen = false;
    for (const mavlink_message_t &msg : sent_frames()) {
        if (msg.msgid == MAVLINK_MSG_ID_AUTOPILOT_VERSION) {
            mavlink_autopilot_version_t v;
            mavlink_msg_autopilot_version_decode(&msg, &v);
            // Each list has its own bit in the capabilities mask, so a station can tell from this
            // one message which transfers to offer.
            EXPECT_NE(v.capabilities & 4U, 0U);     // MISSION_INT
            EXPECT_NE(v.capabilities & 32768U, 0U); // MISSION_RALLY
            EXPECT_EQ(v.capabilities & 16384U, 0U); // no fence
            seen = true;
        }
    }
    // The checks in the loop run only if the message was sent; without this line the test would
    // pass on silence.
    EXPECT_TRUE(seen);
}

TEST_F(MissionTransfer, SetCurrentAndReached)
{
    mission.items.push_back(waypoint(1));
    mission.items.push_back(waypoint(2));
    mavlink_mission_set_current_t m{};
    m.target_system = 1;
    m.target_component = 1;
    m.seq = 2;
    uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
    mavlink_msg_mission_set_current_pack_payload(p, &m);
    receive(MAVLINK_MSG_ID_MISSION_SET_CURRENT, p);
    front->update_receive();
    EXPECT_EQ(mission.current, 2);
    front->send_mission_item_reached_message(1);
    front->update_send();
    // 0xFFFF is no index in a three-item mission, so a message that did not arrive cannot be taken
    // for a match.
    uint16_t current_seq = 0xFFFF, current_total = 0, reached = 0xFFFF;
    for (const mavlink_message_t &msg : sent_frames()) {
        if (msg.msgid == MAVLINK_MSG_ID_MISSION_CURRENT) {
            mavlink_mission_current_t c;
            mavlink_msg_mission_current_decode(&msg, &c);
            current_seq = c.seq;
            current_total = c.total;
        } else if (msg.msgid == MAVLINK_MSG_ID_MISSION_ITEM_REACHED) {
            mavlink_mission_item_reached_t r;
            mavlink_msg_mission_item_reached_decode(&msg, &r);
            reached = r.seq;
        }
    }
    EXPECT_EQ(current_seq, 2);
    // Home is not counted in the total: three stored items give 2.
    EXPECT_EQ(current_total, 2); // commands - 1
    EXPECT_EQ(reached, 1);
}

// ---------------------------------------------------------------- rally

TEST_F(MissionTransfer, RallyRoundTrip)
{
    EXPECT_EQ(count(3, RALLY), (Replies{"REQ 0 2"}));
    EXPECT_EQ(item(0, RALLY), (Replies{"REQ 1 2"}));
    EXPECT_EQ(item(1, RALLY), (Replies{"REQ 2 2"}));
    // Unlike the mission, a finished rally upload sends no text after its ACK.
    EXPECT_EQ(item(2, RALLY), (Replies{"ACK 0 2"}));
    // The store is told once per finished upload, not once per point.
    EXPECT_EQ(rally.logged, 1);
    EXPECT_EQ(list(RALLY), (Replies{"COUNT 3 2"}));
    for (uint16_t i = 0; i < 3; i++) {
        EXPECT_EQ(request_int(i, RALLY), (Replies{"ITEM " + std::to_string(i) + " 5100 2"}));
        EXPECT_EQ(last_item.x, 515000000 + i);
    }
    // The rally list answers a seq past the end with INVALID_SEQUENCE alone; the mission list
    // sends its COUNT and then ERROR.
    EXPECT_EQ(request_int(3, RALLY), (Replies{"ACK 13 2"}));
    EXPECT_EQ(clear_all(RALLY), (Replies{"ACK 0 2"}));
    // Rally points have no home entry, so clearing leaves the list empty.
    EXPECT_EQ(rally.points.size(), 0U);
}

TEST_F(MissionTransfer, RallyStoreRefusalEndsTheUpload)
{
    EXPECT_EQ(count(2, RALLY), (Replies{"REQ 0 2"}));
    mavlink_mission_item_int_t m = waypoint(0, RALLY);
    // A waypoint command in a rally item. The seq is right, so the refusal comes from the content
    // and ends the upload.
    m.command = 16;
    EXPECT_EQ(item(m), (Replies{"ACK 3 2"}));
    EXPECT_FALSE(prot(RALLY).receiving());
}

TEST_F(MissionTransfer, RallyFetchPointBounds)
{
    // Three points give the valid indexes 0 to 2, and each RALLY reply repeats that total as its
    // second number.
    for (uint16_t i = 0; i < 3; i++) {
        rally.points.push_back(waypoint(i, RALLY));
    }
    struct Case {
        uint8_t idx;
        Replies expected;
    };
    const Case cases[] = {
        {0, {"RALLY 0 3"}},
        {2, {"RALLY 2 3"}},
        {3, {"TEXT Bad rally point ID"}}, // = count: past the end
        {7, {"TEXT Bad rally point ID"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rally_fetch(c.idx), c.expected) << int(c.idx);
    }
}

TEST_F(MissionTransfer, FenceAndRallyNeedMavlink2)
{
    // Both settings are needed for a MAVLink 1 link: the protocol of the port and the flag that
    // makes the channel send the old frame format.
    link().set_protocol(HK_SerialManager::SerialProtocol_MAVLink);
    mavlink_get_channel_status(MAVLINK_COMM_0)->flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    const char *warning = "TEXT Need mavlink2 for item transfer";
    // A MAVLink 1 frame has no mission-type field: it reads 0.
    EXPECT_EQ(count(1, RALLY), (Replies{"ACK 3 0", warning}));
    // The warning comes with each refusal; there is no once-only rule as for the old item
    // messages.
    EXPECT_EQ(list(RALLY), (Replies{"ACK 3 0", warning}));
    // The mission goes over MAVLink 1.
    EXPECT_EQ(count(1), (Replies{"REQ 0 0"}));
    EXPECT_EQ(item(0), (Replies{"ACK 0 0", "TEXT Flight plan received"}));
}

// ---------------------------------------------------------------- fence

TEST_F(FenceTransfer, DownloadConvertsEachKind)
{
    store_six();
    EXPECT_EQ(list(FENCE), (Replies{"COUNT 6 1"}));
    struct Case {
        uint16_t seq;
        uint16_t command;
        // The meaning depends on the command: the vertex count for a polygon vertex (5001), the
        // radius in metres for a circle (5004), 0 for the return point (5000).
        float param1;
    };
    const Case cases[] = {{0, 5000, 0.0f}, {1, 5001, 4.0f}, {4, 5001, 4.0f}, {5, 5004, 25.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seq);
        EXPECT_EQ(request_int(c.seq, FENCE), (Replies{"ITEM " + std::to_string(c.seq) + " " +
                                                      std::to_string(c.command) + " 1"}));
        EXPECT_EQ(last_item.param1, c.param1);
        EXPECT_EQ(last_item.x, fence.items[c.seq].lat);
        EXPECT_EQ(last_item.y, fence.items[c.seq].lng);
        EXPECT_EQ(last_item.autocontinue, 1) << "as ground stations write them";
    }
    // seq = count is past the end, as is anything beyond.
    EXPECT_EQ(request_int(6, FENCE), (Replies{"ACK 13 1"}));
    EXPECT_EQ(request_int(7, FENCE), (Replies{"ACK 13 1"}));
}

TEST_F(FenceTransfer, PartialUpdateRewritesTheWholeFence)
{
    store_six();
    EXPECT_EQ(partial(2, 3, FENCE), (Replies{"REQ 2 1"}));
    EXPECT_EQ(item(vertex(2)), (Replies{"REQ 3 1"}));
    // Reset just before the last item, so the count below covers only the reads made to complete
    // the fence.
    fence.reads = 0;
    EXPECT_EQ(item(vertex(3)), (Replies{"ACK 0 1"}));
    // The fence is written once, as a whole, after the last item. The two uploaded items are held
    // in memory until then.
    EXPECT_EQ(fence.writes, 1);
    ASSERT_EQ(fence.written.size(), 6U);
    // Six items less the two uploaded ones leaves four to be read from the store.
    EXPECT_EQ(fence.reads, 4); // items 0, 1, 4, 5 read back
    EXPECT_EQ(fence.written[2].lat, 520000002);
    EXPECT_EQ(fence.written[3].lng, -2000003);
    // Item 1 lies outside the range 2..3 and keeps the latitude store_six() gave it.
    EXPECT_EQ(fence.written[1].lat, 515000000);
    EXPECT_EQ(fence.written[5].type, GCS_FenceItem::Type::CIRCLE_EXCLUSION);
    EXPECT_EQ(fence.written[5].radius_m, 25.0f);
}

TEST_F(FenceTransfer, ItemChecks)
{
    struct Case {
        const char *what;
        uint16_t command;
        // The frame is checked apart from the command: a valid 5001 in frame 1 or 2 gives
        // UNSUPPORTED_FRAME, while an unknown command in the valid frame 0 gives UNSUPPORTED.
        uint8_t frame;
        Replies expected;
    };
    const Case cases[] = {
        {"frame 2 (mission)", 5001, 2, {"ACK 2 1"}},  {"frame 1 (local)", 5001, 1, {"ACK 2 1"}},
        {"command 5005", 5005, 0, {"ACK 3 1"}},       {"waypoint command", 16, 0, {"ACK 3 1"}},
        {"frame 11, terrain", 5003, 11, {"ACK 0 1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(count(1, FENCE), (Replies{"REQ 0 1"}));
        EXPECT_EQ(item(vertex(0, c.command, c.frame)), c.expected);
        // Every row ends its own upload, by accepting its single item or by refusing it, so no
        // abandon() is needed between rows.
        EXPECT_FALSE(prot(FENCE).receiving());
    }
}

TEST_F(FenceTransfer, PartialListFromAnotherStationIsDeniedAndTheSameRestarts)
{
    store_six();
    EXPECT_EQ(count(6, FENCE), (Replies{"REQ 0 1"}));
    EXPECT_EQ(partial(2, 3, FENCE, 191), (Replies{"ACK 14 1"}));
    EXPECT_EQ(count(6, FENCE, 191), (Replies{"ACK 14 1"}));
    // The uploader itself starts a partial update: the first buffer is
    // freed, no second one is held, no internal error.
    EXPECT_EQ(partial(1, 1, FENCE), (Replies{"REQ 1 1"}));
    EXPECT_EQ(item(vertex(1)), (Replies{"ACK 0 1"}));
    // Still six items: the open COUNT 6 was dropped, and the five items not sent were taken from
    // the stored fence.
    ASSERT_EQ(fence.written.size(), 6U);
    EXPECT_EQ(fence.written[1].lat, 520000001);
    // And a full upload from scratch after that.
    EXPECT_EQ(count(1, FENCE), (Replies{"REQ 0 1"}));
    // The second COUNT replaces the first while its buffer is still empty, and two items then
    // complete the upload.
    EXPECT_EQ(count(2, FENCE), (Replies{"REQ 0 1"}));
    EXPECT_EQ(item(vertex(0, 5000)), (Replies{"REQ 1 1"}));
    EXPECT_EQ(item(vertex(1, 5003)), (Replies{"ACK 0 1"}));
    EXPECT_EQ(fence.written.size(), 2U);
}

TEST_F(FenceTransfer, TimeoutAndEmptyUpload)
{
    EXPECT_EQ(count(2, FENCE), (Replies{"REQ 0 1"}));
    // While an upload is open this reports the announced number, although no item has arrived.
    EXPECT_EQ(prot(FENCE).item_count(), 2U);
    EXPECT_EQ(cycle_at(10001), (Replies{"ACK 15 1", "TEXT Fence upload timeout"}));
    // A time-out discards the items held in memory without writing, so a stalled upload cannot
    // leave half a fence in the store.
    EXPECT_EQ(fence.writes, 0);
    store_six();
    // COUNT 0 is finished at once: no item is requested, and the stored fence is emptied.
    EXPECT_EQ(count(0, FENCE), (Replies{"ACK 0 1"}));
    EXPECT_EQ(fence.items.size(), 0U);
}

TEST_F(FenceTransfer, WriteRefusedIsAnError)
{
    fence.refuse_write = true;
    EXPECT_EQ(count(1, FENCE), (Replies{"REQ 0 1"}));
    // The store is written after the last item, so its refusal appears here as ERROR and not at
    // the COUNT.
    EXPECT_EQ(item(vertex(0)), (Replies{"ACK 1 1"}));
    EXPECT_EQ(clear_all(FENCE), (Replies{"ACK 1 1"}));
}

} // namespace
} // namespace gcs_test

// A link over a fake port: the COMMAND_LONG to COMMAND_INT conversion, the
// one-ACK rule for every command, the system-id filter, and single
// parameter reads by index and by name.

#include "tests/gcs/GcsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using gcs_test::LinkFixture;
using gcs_test::TestLink;

TEST(CommandLongConversion, LocationCommandsScaleByTenMillion)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        uint16_t command;
        // Between 2^24 (16777216) and 2^25 a float holds only even integers. 20190226 is even, so
        // it reaches y unchanged; an odd number of that size would already be rounded in this
        // table.
        float p5, p6, p7;
        int32_t x, y;
    };
    // Expected x/y: the float parameter taken to double, times 1e7 for a
    // location command, truncated toward zero.
    const Case cases[] = {
        {179, 47.5f, 8.5f, 100.0f, 475000000, 85000000}, // DO_SET_HOME
        {179, nan, 8.5f, 0.0f, 0, 85000000},             // NaN becomes 0
        {179, -35.5f, 149.25f, 0.0f, -355000000, 1492500000},
        {201, 1e30f, -1e30f, 0.0f, INT32_MAX, INT32_MIN}, // beyond the range: clamped
        {246, 3.9f, 20190226.0f, 0.0f, 3, 20190226},      // not a location: truncated as is
        {246, -2.5f, nan, 0.0f, -2, 0},
    };
    for (const Case &c : cases) {
        mavlink_command_long_t in = {};
        in.command = c.command;
        in.target_system = 1;
        in.target_component = 1;
        // param1 and param4 get different non-zero values, so a parameter that is dropped or lands
        // in the wrong place shows up in the checks below.
        in.param1 = 1.0f;
        in.param4 = 4.0f;
        in.param5 = c.p5;
        in.param6 = c.p6;
        in.param7 = c.p7;
        // No initialiser here: the zeros expected for frame, current and autocontinue have to be
        // written by the conversion itself.
        mavlink_command_int_t out;
        TestLink::convert_COMMAND_LONG_to_COMMAND_INT(in, out, 0);
        EXPECT_EQ(out.x, c.x) << c.command << " " << c.p5;
        EXPECT_EQ(out.y, c.y) << c.command << " " << c.p6;
        // z is a float in both messages, so param7 passes through unscaled even for a location
        // command: 100.0 stays 100.0, where x and y are multiplied.
        EXPECT_EQ(out.z, c.p7);
        EXPECT_EQ(out.command, c.command);
        EXPECT_EQ(out.param1, 1.0f);
        EXPECT_EQ(out.param4, 4.0f);
        EXPECT_EQ(out.frame, 0);
        EXPECT_EQ(out.current, 0);
        EXPECT_EQ(out.autocontinue, 0);
    }
}

// The builders only hand a frame to receive(); a test then runs front->update_receive() to make
// the link act on it, and acks() decodes what the link answered.
class LinkTest : public LinkFixture {
protected:
    // The defaults describe an ordinary command from ground station 255 to vehicle 1.
    // SystemIdFilter passes both ids to vary the sender and the addressee.
    void command_long(uint16_t command, float p1, float p5 = 0.0f, uint8_t sysid = 255,
                      uint8_t target = 1)
    {
        // Zeroing the struct sets the parameters that are not passed in to 0, so the outcome of a
        // row depends only on its own values.
        mavlink_command_long_t c = {};
        c.command = command;
        c.target_system = target;
        c.target_component = 1;
        c.param1 = p1;
        c.param5 = p5;
        uint8_t payload[MAVLINK_MSG_ID_COMMAND_LONG_LEN];
        mavlink_msg_command_long_pack_payload(payload, &c);
        receive(MAVLINK_MSG_ID_COMMAND_LONG, payload, sysid);
    }
    // Takes no sender: receive() fills in its defaults, and the ACK checks below expect those to
    // be system 255, component 190.
    void command_int(uint16_t command, float p1)
    {
        mavlink_command_int_t c = {};
        c.command = command;
        c.target_system = 1;
        c.target_component = 1;
        c.param1 = p1;
        uint8_t payload[MAVLINK_MSG_ID_COMMAND_INT_LEN];
        mavlink_msg_command_int_pack_payload(payload, &c);
        receive(MAVLINK_MSG_ID_COMMAND_INT, payload);
    }
    // Skips other traffic on the port, so an unrelated frame does not disturb the count. It does
    // not clear port.bytes; each table row does that first, or the ACK of the row before would be
    // counted again.
    std::vector<mavlink_command_ack_t> acks()
    {
        std::vector<mavlink_command_ack_t> out;
        for (const mavlink_message_t &m : sent_frames()) {
            if (m.msgid == MAVLINK_MSG_ID_COMMAND_ACK) {
                mavlink_command_ack_t a;
                mavlink_msg_command_ack_decode(&m, &a);
                out.push_back(a);
            }
        }
        return out;
    }
};

// One command per row, sent in either form, must give exactly one ACK, so a silent drop fails as
// surely as a double answer.
TEST_F(LinkTest, EveryCommandGetsExactlyOneAck)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        bool as_long;
        uint16_t command;
        // NaN and plus or minus 1e30 have no int value, and C++ leaves a plain cast of them
        // undefined. Such rows must still end in an ordinary UNSUPPORTED answer.
        float p1;
        uint8_t result;
    };
    const Case cases[] = {
        {true, 31999, 0.0f, MAV_RESULT_UNSUPPORTED}, // unknown
        {false, 31999, 0.0f, MAV_RESULT_UNSUPPORTED},
        {true, 192, 0.0f, MAV_RESULT_UNSUPPORTED}, // DO_REPOSITION: no frame for its location
        {true, 246, 2.0f, MAV_RESULT_UNSUPPORTED}, // reboot, unknown action
        {true, 246, 0.0f, MAV_RESULT_UNSUPPORTED},
        {true, 246, nan, MAV_RESULT_UNSUPPORTED},
        {true, 246, 1e30f, MAV_RESULT_UNSUPPORTED}, // once crashed the conversion to int
        {false, 246, -1e30f, MAV_RESULT_UNSUPPORTED},
    };
    for (const Case &c : cases) {
        port.bytes.clear();
        if (c.as_long) {
            command_long(c.command, c.p1);
        } else {
            command_int(c.command, c.p1);
        }
        front->update_receive();
        const std::vector<mavlink_command_ack_t> got = acks();
        // ASSERT rather than EXPECT: with no ACK, got[0] below would read past the end of an empty
        // vector.
        ASSERT_EQ(got.size(), 1U) << c.command << " p1 " << c.p1;
        EXPECT_EQ(got[0].command, c.command);
        EXPECT_EQ(got[0].result, c.result) << c.command << " p1 " << c.p1;
        EXPECT_EQ(got[0].progress, 0);
        // The ACK is addressed back to the sender of the command, not broadcast.
        EXPECT_EQ(got[0].target_system, 255);
        EXPECT_EQ(got[0].target_component, 190);
    }
}

// The unknown command 31999 serves as a probe: a frame that passes the filter gets its one
// UNSUPPORTED ACK, a frame that is filtered out gets nothing. The sender is checked only while
// enforce is set, the target in both cases.
TEST_F(LinkTest, SystemIdFilter)
{
    struct Case {
        bool enforce;
        uint8_t sysid;
        uint8_t target;
        bool answered;
    };
    const Case cases[] = {
        {false, 200, 1, true}, // any system while not enforced
        {true, 200, 1, false}, // only ours and the ground station's when enforced
        {true, 255, 1, true},   {true, 1, 1, true},
        {false, 255, 7, false}, // addressed to another system
        {false, 255, 0, true},  // broadcast
    };
    for (const Case &c : cases) {
        // The link lives through the whole table, so enforce has to be set for each row or the
        // value of the previous one would stay.
        link().enforce = c.enforce;
        port.bytes.clear();
        command_long(31999, 0.0f, 0.0f, c.sysid, c.target);
        front->update_receive();
        EXPECT_EQ(acks().size(), c.answered ? 1U : 0U) << int(c.sysid) << " enforce " << c.enforce;
    }
}

// The foreign heartbeat has to come first: once the one from 255 is noted, the time is no longer 0
// and the first check could not tell the two senders apart. The clock is set in microseconds and
// noted in milliseconds, so 3000000 reads back as 3000.
TEST_F(LinkTest, HeartbeatOfTheGroundStationIsNoted)
{
    hal_test::set_time_us(3000000);
    mavlink_heartbeat_t hb = {};
    uint8_t payload[MAVLINK_MSG_ID_HEARTBEAT_LEN];
    mavlink_msg_heartbeat_pack_payload(payload, &hb);
    receive(MAVLINK_MSG_ID_HEARTBEAT, payload, 200);
    front->update_receive();
    EXPECT_EQ(front->gcs_heartbeat_seen_ms(), 0U) << "not the ground station";
    receive(MAVLINK_MSG_ID_HEARTBEAT, payload, 255);
    front->update_receive();
    EXPECT_EQ(front->gcs_heartbeat_seen_ms(), 3000U);
}

// An index of -1 asks for the parameter by name. A name or an index that does not exist gets no
// PARAM_VALUE at all, so the station has to notice the silence itself.
TEST_F(LinkTest, SingleReadsByIndexAndByName)
{
    hal_test::set_time_us(2000000); // past the telemetry delay
    struct Case {
        int16_t index;
        const char *name;
        bool answered;
        // 65535 is -1 in an unsigned 16-bit field: the reply to a read by name does not give the
        // parameter's real index.
        uint16_t wire_index;
        const char *reply_name;
    };
    const Case cases[] = {
        {-1, "SERIAL1_BAUD", true, 65535, "SERIAL1_BAUD"},
        {-1, "NO_SUCH_PARAM", false, 0, ""},
        {9999, "", false, 0, ""},
    };
    for (const Case &c : cases) {
        port.bytes.clear();
        mavlink_param_request_read_t r = {};
        r.target_system = 1;
        r.target_component = 1;
        r.param_index = c.index;
        // param_id is 16 bytes and needs no terminating null. Only the letters are copied, 12 for
        // SERIAL1_BAUD, and the zeroed struct supplies the rest.
        memcpy(r.param_id, c.name, strlen(c.name));
        uint8_t payload[MAVLINK_MSG_ID_PARAM_REQUEST_READ_LEN];
        mavlink_msg_param_request_read_pack_payload(payload, &r);
        receive(MAVLINK_MSG_ID_PARAM_REQUEST_READ, payload);
        front->update_receive();
        // The reply takes three steps: update_receive() takes the request, param_io_timer(), run
        // by hand here, works on it, and update_send() puts the answer on the port.
        GCS_MAVLINK::param_io_timer();
        // Five cycles of 200 ms give one second of simulated time, enough for the reply and also
        // for an unwanted second one to show up.
        for (int i = 0; i < 5; i++) {
            hal_test::set_time_us(hal_test::now_us() + 200000);
            front->update_send();
        }
        std::vector<mavlink_param_value_t> values;
        for (const mavlink_message_t &m : sent_frames()) {
            if (m.msgid == MAVLINK_MSG_ID_PARAM_VALUE) {
                mavlink_param_value_t v;
                mavlink_msg_param_value_decode(&m, &v);
                values.push_back(v);
            }
        }
        ASSERT_EQ(values.size(), c.answered ? 1U : 0U) << c.name << " " << c.index;
        if (c.answered) {
            EXPECT_EQ(values[0].param_index, c.wire_index);
            // A name of the full 16 letters has no terminating null on the wire, so its length has
            // to be bounded by 16.
            EXPECT_EQ(std::string(values[0].param_id, strnlen(values[0].param_id, 16)),
                      c.reply_name);
            EXPECT_EQ(values[0].param_count, HK_Param::count_parameters());
        }
    }
}

TEST_F(LinkTest, ReadByIndexGivesTheFullNameAndThatIndex)
{
    hal_test::set_time_us(2000000);
    hk_var_type type;
    HK_Param::ParamToken token;
    // The expected name is looked up through HK_Param, not written down here, so the test holds
    // when the parameter table changes, as long as index 2 exists.
    HK_Param *p = HK_Param::find_by_index(2, &type, &token);
    ASSERT_NE(p, nullptr);
    // 16 letters and the terminating null, so the longest name can still be compared as a string.
    char expected[17] = {};
    p->copy_name_token(token, expected, sizeof(expected), true);

    // The target stays 0, the broadcast address, so the link has to answer it as it would a read
    // addressed to system 1.
    mavlink_param_request_read_t r = {};
    r.param_index = 2;
    uint8_t payload[MAVLINK_MSG_ID_PARAM_REQUEST_READ_LEN];
    mavlink_msg_param_request_read_pack_payload(payload, &r);
    receive(MAVLINK_MSG_ID_PARAM_REQUEST_READ, payload);
    front->update_receive();
    GCS_MAVLINK::param_io_timer();
    for (int i = 0; i < 5; i++) {
        hal_test::set_time_us(hal_test::now_us() + 200000);
        front->update_send();
    }
    int found = 0;
    for (const mavlink_message_t &m : sent_frames()) {
        if (m.msgid == MAVLINK_MSG_ID_PARAM_VALUE) {
            mavlink_param_value_t v;
            mavlink_msg_param_value_decode(&m, &v);
            EXPECT_EQ(v.param_index, 2);
            EXPECT_EQ(std::string(v.param_id, strnlen(v.param_id, 16)), expected);
            found++;
        }
    }
    EXPECT_EQ(found, 1);
}

// A download pauses while a telemetry radio keeps reporting a buffer
// below 51 % free, resumes at 100 %, and does not wait for a radio that
// went silent.
TEST_F(LinkTest, RadioBufferPausesADownload)
{
    hal_test::set_time_us(2000000);
    front->update_send();
    mavlink_param_request_list_t list = {};
    // Sized for RADIO_STATUS, which is longer than the two bytes of a PARAM_REQUEST_LIST, so the
    // request packed into it fits.
    uint8_t payload[MAVLINK_MSG_ID_RADIO_STATUS_LEN] = {};
    mavlink_msg_param_request_list_pack_payload(payload, &list);
    receive(MAVLINK_MSG_ID_PARAM_REQUEST_LIST, payload);
    front->update_receive();

    // Clears the port, runs receive and send cycles 10 ms apart and counts the parameters sent in
    // that window alone: 500 ms makes 50 cycles.
    auto params_sent_in = [this](uint32_t ms) {
        port.bytes.clear();
        for (uint32_t t = 0; t < ms; t += 10) {
            hal_test::set_time_us(hal_test::now_us() + 10000);
            front->update_receive();
            front->update_send();
        }
        int n = 0;
        for (const mavlink_message_t &m : sent_frames()) {
            n += m.msgid == MAVLINK_MSG_ID_PARAM_VALUE ? 1 : 0;
        }
        return n;
    };
    auto radio = [this](uint8_t txbuf) {
        mavlink_radio_status_t r = {};
        r.txbuf = txbuf;
        uint8_t p[MAVLINK_MSG_ID_RADIO_STATUS_LEN];
        mavlink_msg_radio_status_pack_payload(p, &r);
        receive(MAVLINK_MSG_ID_RADIO_STATUS, p, 51); // the radio's own system id
    };

    radio(40);
    EXPECT_EQ(params_sent_in(500), 0) << "paused at 40 % free";
    radio(100);
    const int resumed = params_sent_in(120);
    EXPECT_GT(resumed, 0) << "resumed at 100 %";
    // Had the download finished within the 120 ms, the next count would be 0 for want of
    // parameters and would prove nothing about the pause.
    ASSERT_LT(resumed, int(HK_Param::count_parameters())) << "the download must still be running";
    radio(40);
    EXPECT_EQ(params_sent_in(1000), 0);
    // No report for more than 5 s: the radio is gone, the download goes on.
    (void)params_sent_in(4100);
    // The 1000 ms and 4100 ms windows put this one 5100 ms after the last report, just past the 5
    // s limit.
    EXPECT_GT(params_sent_in(500), 0);
}

// A link asks for a transmit ring that holds what its line carries in one
// 20 ms main loop (the rate without a scheduler), so a sender filling it
// once a loop can keep the line busy: USB's stated 204800 B/s is 4096
// bytes; a line that a 1024-byte ring covers is left alone.
struct RingCase {
    // The expected size is bytes_per_s times 0.02 s, rounded down: 92160 gives 1843.2, so 1843.
    // 11520 gives 230, which 1024 bytes cover, so 0. 2000000 would give 40000 and is held to 4096.
    uint32_t bytes_per_s;
    uint16_t ring_asked; // 0: no second open
};

class TransmitRing : public LinkFixture, public ::testing::WithParamInterface<RingCase> {
protected:
    // The port needs its space and bandwidth before the link opens it; in the test body it would
    // be too late, as the ring has been asked for by then.
    void add_groups() override
    {
        port.space = 1024;
        port.bandwidth = GetParam().bytes_per_s;
    }
};

TEST_P(TransmitRing, HoldsOneLoopOfTheLine)
{
    const RingCase c = GetParam();
    // back() on an empty vector is undefined, so the test stops here if the port was not opened at
    // all.
    ASSERT_FALSE(port.tx_asked.empty());
    const uint16_t last = port.tx_asked.back();
    if (c.ring_asked == 0) {
        EXPECT_EQ(last, 0) << "the port keeps its own size";
        EXPECT_EQ(port.space, 1024U);
    } else {
        EXPECT_EQ(last, c.ring_asked);
    }
}

// The serial rows count ten bits on the line for each byte, start and stop bit included: 921600
// baud is 92160 bytes per second.
INSTANTIATE_TEST_SUITE_P(Lines, TransmitRing,
                         ::testing::Values(RingCase{204800, 4096},    // USB console
                                           RingCase{92160, 1843},     // 921600 baud
                                           RingCase{11520, 0},        // 115200 baud
                                           RingCase{5760, 0},         // 57600 baud
                                           RingCase{2000000, 4096})); // capped

} // namespace

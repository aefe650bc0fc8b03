// The serial tunnel (SERIAL_CONTROL) over fake ports: link 0 on serial 0
// carries the requests and replies, links 1 and 2 sit on serial 1 and 2,
// and serial 3 is the first GPS's port. The fake scheduler adds up the
// main thread's sleeps, which is how the 100 ms bound on one message is
// checked (the fake clock does not move while it sleeps).

#include "tests/gcs/GcsFixture.hpp"

#include "hal/HAL.hpp"
#include "hal/Util.hpp"

#include <string>

namespace {

using gcs_test::CapturePort;

constexpr uint8_t DEV_TELEM1 = 0;
constexpr uint8_t DEV_GPS1 = 2;
constexpr uint8_t DEV_SHELL = 10;
constexpr uint8_t DEV_SERIAL1 = 101;
constexpr uint8_t REPLY = 1, RESPOND = 2, EXCLUSIVE = 4, BLOCKING = 8, MULTI = 16;

// A port that also records the rates it was opened at.
class GpsPort : public CapturePort {
public:
    std::vector<uint32_t> bauds;

protected:
    void _begin(uint32_t baud, uint16_t, uint16_t) override { bauds.push_back(baud); }
};

class SerialControl : public gcs_test::LinkFixture {
protected:
    void SetUp() override
    {
        gcs_test::LinkFixture::SetUp();
        HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
        for (uint8_t i = 1; i <= 3; i++) {
            saved_ports[i] = h.serial_array[i];
        }
        h.serial_array[1] = &telem1;
        h.serial_array[2] = &telem2;
        h.serial_array[3] = &gps;
        front->setup_uarts();
        ASSERT_EQ(front->num_gcs(), 3); // serial 3 carries the GPS protocol
        telem1.bytes.clear();
        hal.util->set_soft_armed(false);
        hal_test::drivers().scheduler.slept_ms = 0; // the links' start-up
    }
    void TearDown() override
    {
        gcs_test::LinkFixture::TearDown();
        for (uint8_t i = 1; i <= 3; i++) {
            HK_HAL::get_HAL_mutable().serial_array[i] = saved_ports[i];
        }
    }

    // One SERIAL_CONTROL from the ground station on link 0, handled now.
    void request(uint8_t device, uint8_t flags, uint16_t timeout_ms, const std::string &data = "",
                 uint32_t baud = 0)
    {
        mavlink_serial_control_t m = {};
        m.device = device;
        m.flags = flags;
        m.timeout = timeout_ms;
        m.baudrate = baud;
        m.count = uint8_t(data.size());
        memcpy(m.data, data.data(), data.size());
        uint8_t payload[MAVLINK_MSG_ID_SERIAL_CONTROL_LEN];
        mavlink_msg_serial_control_pack_payload(payload, &m);
        receive(MAVLINK_MSG_ID_SERIAL_CONTROL, payload);
        link().update_receive(1000000);
    }
    std::vector<mavlink_serial_control_t> replies()
    {
        std::vector<mavlink_serial_control_t> out;
        for (const mavlink_message_t &msg : sent_frames()) {
            if (msg.msgid == MAVLINK_MSG_ID_SERIAL_CONTROL) {
                mavlink_serial_control_t r;
                mavlink_msg_serial_control_decode(&msg, &r);
                out.push_back(r);
            }
        }
        return out;
    }
    uint32_t slept_ms() const { return hal_test::drivers().scheduler.slept_ms; }
    GCS_MAVLINK &link_n(uint8_t n) { return *front->chan(n); }

    CapturePort telem1, telem2;
    GpsPort gps;
    HK_HAL::UARTDriver *saved_ports[4] = {};
};

// The answer of the GPS port to one request: the replies' sizes and
// remaining time-outs, the sleep the main thread took and what reached
// the port. Expected values follow the tunnel's rules: wait in 1 ms steps
// while fewer than 70 bytes wait, at most the time-out and never more
// than 100 ms per message in all, replies of up to 70 bytes.
TEST_F(SerialControl, RespondsWithThePortsBytesWithinTheBound)
{
    struct Case {
        const char *what;
        uint8_t flags;
        uint16_t timeout_ms;
        uint8_t waiting; // bytes the GPS sent before the request
        uint32_t gps_space;
        std::vector<uint8_t> reply_counts;
        std::vector<uint16_t> reply_timeouts;
        uint32_t slept_ms;
        const char *written;
    };
    const Case cases[] = {
        {"10 bytes after the 100 ms wait", RESPOND, 100, 10, 4096, {10}, {0}, 100, ""},
        {"5000 ms clamped to 100", RESPOND, 5000, 10, 4096, {10}, {0}, 100, ""},
        {"a short time-out waits only that long", RESPOND, 20, 10, 4096, {10}, {0}, 20, ""},
        {"a full block needs no wait", RESPOND, 100, 80, 4096, {70}, {100}, 0, ""},
        {"multi sends the rest after waiting",
         RESPOND | MULTI,
         100,
         80,
         4096,
         {70, 10},
         {100, 0},
         100,
         ""},
        {"nothing received, no reply", RESPOND, 100, 0, 4096, {}, {}, 100, ""},
        {"nothing received, blocking sends an empty reply",
         RESPOND | BLOCKING,
         100,
         0,
         4096,
         {0},
         {0},
         100,
         ""},
        {"written, no respond flag", 0, 100, 10, 4096, {}, {}, 0, "hello"},
        {"a reply is never handled", REPLY | RESPOND, 100, 10, 4096, {}, {}, 0, ""},
        {"blocking write gives up at the bound, leaving no wait",
         BLOCKING | RESPOND,
         5000,
         10,
         0,
         {10},
         {0},
         100,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        port.bytes.clear();
        gps.bytes.clear();
        gps.rx_pos = 0;
        hal_test::drivers().scheduler.slept_ms = 0;
        gps.rx.assign(c.waiting, 0x5A);
        gps.space = c.gps_space;
        request(DEV_GPS1, c.flags, c.timeout_ms, "hello");
        const std::vector<mavlink_serial_control_t> r = replies();
        ASSERT_EQ(r.size(), c.reply_counts.size());
        for (size_t i = 0; i < r.size(); i++) {
            EXPECT_EQ(r[i].count, c.reply_counts[i]);
            EXPECT_EQ(r[i].timeout, c.reply_timeouts[i]);
            EXPECT_EQ(r[i].flags, REPLY);
            EXPECT_EQ(r[i].device, DEV_GPS1);
            EXPECT_EQ(r[i].target_system, 255);
            for (uint8_t k = 0; k < r[i].count; k++) {
                EXPECT_EQ(r[i].data[k], 0x5A);
            }
        }
        EXPECT_EQ(slept_ms(), c.slept_ms);
        if ((c.flags & REPLY) != 0 || c.gps_space == 0) {
            EXPECT_EQ(gps.bytes, "");
        } else {
            EXPECT_EQ(gps.bytes, "hello");
        }
    }
}

TEST_F(SerialControl, IsIgnoredWhileArmed)
{
    gps.rx.assign(10, 0x5A);
    hal.util->set_soft_armed(true);
    request(DEV_GPS1, RESPOND | EXCLUSIVE, 100, "hello");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(gps.bytes, "");
    EXPECT_EQ(slept_ms(), 0u);
    request(DEV_TELEM1, EXCLUSIVE, 0);
    EXPECT_FALSE(link_n(1).locked());
}

// Exclusive use of a link's port silences that link until a request for
// the same device comes without the flag.
TEST_F(SerialControl, ExclusiveLocksTheLinkOnThePort)
{
    struct Case {
        uint8_t device;
        uint8_t flags;
        bool link1_locked;
    };
    const Case cases[] = {
        {DEV_TELEM1, EXCLUSIVE, true},
        {DEV_GPS1, 0, true}, // another device: unchanged
        {DEV_TELEM1, 0, false},
        {DEV_SERIAL1, EXCLUSIVE, true},
        {DEV_SERIAL1, 0, false},
        {DEV_SHELL, EXCLUSIVE, false},
        {DEV_TELEM1, EXCLUSIVE | REPLY, false}, // replies are not requests
    };
    for (const Case &c : cases) {
        request(c.device, c.flags, 0);
        EXPECT_EQ(link_n(1).locked(), c.link1_locked) << int(c.device) << " " << int(c.flags);
        EXPECT_FALSE(link_n(2).locked());
    }
}

TEST_F(SerialControl, WritesToTheLinksPortAndIgnoresUnknownDevices)
{
    request(DEV_TELEM1, EXCLUSIVE, 0, "AT\r\n");
    EXPECT_EQ(telem1.bytes, "AT\r\n");
    // A locked link sends nothing of its own meanwhile.
    link_n(1).update_send();
    EXPECT_EQ(telem1.bytes, "AT\r\n");
    request(DEV_SHELL, RESPOND, 100, "ls\n");
    request(4, RESPOND, 100, "x"); // a device this board does not have
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(slept_ms(), 0u);
}

TEST_F(SerialControl, NoRoomForTheReplyCountsAnOutOfSpaceEvent)
{
    gps.rx.assign(10, 0x5A);
    const uint16_t before = link().out_of_space_count();
    port.space = 40; // below overhead + 79
    request(DEV_GPS1, RESPOND, 10);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(link().out_of_space_count(), before + 1);
    EXPECT_EQ(slept_ms(), 10u);
}

TEST_F(SerialControl, BaudRateReopensThePort)
{
    request(DEV_GPS1, 0, 0, "", 38400);
    ASSERT_FALSE(gps.bauds.empty());
    EXPECT_EQ(gps.bauds.back(), 38400u);
    const size_t opened = gps.bauds.size();
    request(DEV_GPS1, 0, 0, "");
    EXPECT_EQ(gps.bauds.size(), opened) << "rate 0 keeps the port as it is";
}

} // namespace

// A configurator taking a MAVLink port over: a handler installed on the
// link is offered bytes only after 4 s without a MAVLink frame; once it
// took one, the port's bytes stop reaching MAVLink and MAVLink output is
// dropped; after 4 s without its taking anything a valid frame gives the
// port back and tells the hook. Installation refuses a second handler.

#include "tests/gcs/GcsFixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using gcs_test::LinkFixture;

// A configurator's protocol: a request ends with "QZ" (taken); bytes
// before its end are not (yet) taken.
struct Configurator {
    std::string offered;
    HK_HAL::UARTDriver *offered_on = nullptr;
    int frames_seen = 0;
    HK_HAL::UARTDriver *seen_on = nullptr;

    bool handle(uint8_t b, HK_HAL::UARTDriver *uart)
    {
        offered.push_back(char(b));
        offered_on = uart;
        return offered.size() >= 2 && offered.compare(offered.size() - 2, 2, "QZ") == 0;
    }
    void frame_seen(HK_HAL::UARTDriver *uart)
    {
        frames_seen++;
        seen_on = uart;
    }
    GCS_MAVLINK::AlternativeHandler handler()
    {
        return GCS_MAVLINK::AlternativeHandler::bind<Configurator, &Configurator::handle>(this);
    }
    GCS_MAVLINK::FrameSeenHook hook()
    {
        return GCS_MAVLINK::FrameSeenHook::bind<Configurator, &Configurator::frame_seen>(this);
    }
};

class AlternativeProtocolTest : public LinkFixture {
protected:
    void bytes(const std::string &s) { port.rx.insert(port.rx.end(), s.begin(), s.end()); }
    void heartbeat()
    {
        mavlink_heartbeat_t hb = {};
        uint8_t payload[MAVLINK_MSG_ID_HEARTBEAT_LEN];
        mavlink_msg_heartbeat_pack_payload(payload, &hb);
        receive(MAVLINK_MSG_ID_HEARTBEAT, payload, 255);
    }
    void at_ms(uint32_t ms)
    {
        hal_test::set_time_us(uint64_t(ms) * 1000U);
        front->update_receive();
    }
    bool owned() const { return front->alternative_active(uint8_t(MAVLINK_COMM_0)); }
};

TEST_F(AlternativeProtocolTest, InstallationFindsTheLinkAndKeepsTheFirstHandler)
{
    Configurator a, b;
    EXPECT_FALSE(front->install_alternative_protocol(3, a.handler())) << "no link on channel 3";
    gcs_test::CapturePort other;
    EXPECT_FALSE(front->install_alternative_protocol_on(&other, a.handler()))
        << "not a link's port";
    EXPECT_FALSE(front->install_alternative_protocol_on(nullptr, a.handler()));
    EXPECT_TRUE(front->install_alternative_protocol_on(&port, a.handler(), a.hook()));
    EXPECT_TRUE(link().has_alternative_protocol());
    EXPECT_TRUE(front->install_alternative_protocol(0, a.handler())) << "the same again";
    EXPECT_FALSE(front->install_alternative_protocol(0, b.handler())) << "another one";
    EXPECT_TRUE(front->install_alternative_protocol(0, {})) << "removed";
    EXPECT_FALSE(link().has_alternative_protocol());
    EXPECT_TRUE(front->install_alternative_protocol(0, b.handler())) << "free again";
}

TEST_F(AlternativeProtocolTest, ThePortPassesToTheHandlerAndBack)
{
    Configurator cfg;
    ASSERT_TRUE(front->install_alternative_protocol(0, cfg.handler(), cfg.hook()));

    // Within 4 s of start (no frame yet) MAVLink keeps every byte.
    bytes("abQZ");
    at_ms(3000);
    EXPECT_EQ(cfg.offered, "");
    EXPECT_FALSE(owned());

    // A MAVLink frame at 3.5 s: the next 4 s are MAVLink's again.
    heartbeat();
    at_ms(3500);
    EXPECT_EQ(link().last_heartbeat_ms(), 3500u);
    EXPECT_EQ(cfg.frames_seen, 1) << "a frame while installed is reported";
    bytes("cdQZ");
    at_ms(7500);
    EXPECT_EQ(cfg.offered, "") << "exactly 4 s after the frame is not more than 4 s";

    // Beyond it the handler is offered every byte; refused bytes still
    // reach MAVLink (a frame among them is parsed).
    bytes("ef");
    heartbeat();
    at_ms(7600);
    EXPECT_FALSE(cfg.offered.empty());
    EXPECT_EQ(cfg.offered.substr(0, 2), "ef");
    EXPECT_EQ(cfg.offered_on, &port);
    EXPECT_EQ(link().last_heartbeat_ms(), 7600u) << "nothing taken: MAVLink parses on";
    EXPECT_EQ(cfg.frames_seen, 2);
    EXPECT_FALSE(owned());

    // 4 s after that frame the handler takes a request: the port is its.
    cfg.offered.clear();
    bytes("ghQZ");
    at_ms(11700);
    EXPECT_EQ(cfg.offered, "ghQZ");
    EXPECT_TRUE(owned());
    // Its output is the handler's business: MAVLink's is dropped.
    port.bytes.clear();
    link().send_text(6, "dropped");
    front->service_statustext();
    EXPECT_TRUE(port.bytes.empty());
    // A ground station's frame within 4 s of the last taken byte is
    // swallowed whole: offered to the handler, never parsed.
    heartbeat();
    at_ms(13000);
    EXPECT_EQ(link().last_heartbeat_ms(), 7600u);
    EXPECT_EQ(cfg.frames_seen, 2);
    EXPECT_TRUE(owned());

    // The configurator went quiet: 4 s after its last request a frame is
    // parsed, the port is MAVLink's and the hook hears of it.
    heartbeat();
    at_ms(15800);
    EXPECT_EQ(link().last_heartbeat_ms(), 15800u);
    EXPECT_EQ(cfg.frames_seen, 3);
    EXPECT_EQ(cfg.seen_on, &port);
    EXPECT_FALSE(owned());
    port.bytes.clear();
    link().send_text(6, "sent");
    front->service_statustext();
    EXPECT_FALSE(port.bytes.empty());
}

TEST_F(AlternativeProtocolTest, WithoutAHandlerEveryByteIsMAVLinks)
{
    hal_test::set_time_us(10000000);
    bytes("xyQZ");
    heartbeat();
    front->update_receive();
    EXPECT_EQ(link().last_heartbeat_ms(), 10000u);
    EXPECT_FALSE(owned());
}

} // namespace

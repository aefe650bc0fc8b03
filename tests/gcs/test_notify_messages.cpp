// LED_CONTROL and PLAY_TUNE from a ground station reach the notification
// devices through the link, and are dropped when there are none; the
// buttons' BUTTON_CHANGE goes out only on a link that heard a peer.
#include "io/notify/HK_Notify.hpp"
#include "tests/gcs/GcsFixture.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

#include <string>
#include <vector>

using namespace gcs_test;

namespace {

struct RecordingDevice : NotifyDevice {
    std::vector<std::string> tunes;
    std::vector<HK_LedControl> leds;
    explicit RecordingDevice(HK_Notify &n) : NotifyDevice(n) {}
    bool init() override { return true; }
    void update() override {}
    void play_tune(const char *text) override { tunes.push_back(text); }
    void handle_led_control(const HK_LedControl &msg) override { leds.push_back(msg); }
};

class NotifyMessages : public LinkFixture {
protected:
    void send_tune(const std::string &tune, const std::string &tune2)
    {
        mavlink_play_tune_t m{};
        m.target_system = 1;
        m.target_component = 1;
        // The fields carry no terminator when full.
        memcpy(m.tune, tune.data(), std::min(tune.size(), sizeof(m.tune)));
        memcpy(m.tune2, tune2.data(), std::min(tune2.size(), sizeof(m.tune2)));
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_play_tune_pack_payload(p, &m);
        receive(MAVLINK_MSG_ID_PLAY_TUNE, p);
        front->update_receive();
    }
    void send_led(const std::vector<uint8_t> &bytes)
    {
        mavlink_led_control_t m{};
        m.target_system = 1;
        m.target_component = 1;
        m.custom_len = uint8_t(bytes.size());
        memcpy(m.custom_bytes, bytes.data(), bytes.size());
        uint8_t p[MAVLINK_MAX_PAYLOAD_LEN] = {};
        mavlink_msg_led_control_pack_payload(p, &m);
        receive(MAVLINK_MSG_ID_LED_CONTROL, p);
        front->update_receive();
    }
};

} // namespace

TEST_F(NotifyMessages, ReachTheDevices)
{
    notify_test::FakeNotifyBoard board;
    HK_Notify notify(board);
    RecordingDevice *device = new RecordingDevice(notify);
    ASSERT_TRUE(notify.add_device(device));

    // A full 30-character first field runs on into the second; the
    // joined text stops at 99 characters.
    const std::string tune(30, 'C');
    const std::string tune2(100, 'D');
    send_tune(tune, tune2);
    ASSERT_EQ(device->tunes.size(), 1u);
    EXPECT_EQ(device->tunes[0], (tune + tune2).substr(0, 99));

    send_led({255, 128, 0, 2});
    ASSERT_EQ(device->leds.size(), 1u);
    EXPECT_EQ(device->leds[0].custom_len, 4);
    EXPECT_EQ(device->leds[0].custom_bytes[0], 255);
    EXPECT_EQ(device->leds[0].custom_bytes[1], 128);
    EXPECT_EQ(device->leds[0].custom_bytes[3], 2);
}

TEST_F(NotifyMessages, AreDroppedWithoutNotification)
{
    ASSERT_EQ(HK_Notify::get_singleton(), nullptr);
    send_tune("MFT240L8", "");
    send_led({1, 2, 3});
    // Both frames read, nothing reached.
    EXPECT_EQ(port.rx_pos, port.rx.size());
}

namespace {

TEST_F(NotifyMessages, ButtonChangeGoesToActiveLinks)
{
    // Not yet active (the activity bits are global: earlier tests' links
    // set them): nothing goes out.
    const uint8_t saved_active = mavlink_active;
    mavlink_active = 0;
    GCS::send_button_change(1000, 900, 0x1);
    EXPECT_TRUE(sent_frames().empty());
    // A ground station's heartbeat makes the link active.
    mavlink_heartbeat_t hb = {};
    uint8_t payload[MAVLINK_MSG_ID_HEARTBEAT_LEN];
    mavlink_msg_heartbeat_pack_payload(payload, &hb);
    receive(MAVLINK_MSG_ID_HEARTBEAT, payload);
    front->update_receive();
    const struct {
        uint32_t boot_ms, change_ms;
        uint8_t state;
    } cases[] = {{5000, 4800, 0x1}, {6000, 5900, 0x0}, {0xFFFFFFF0u, 0x7FFFFFFFu, 0xF}};
    for (const auto &c : cases) {
        port.bytes.clear();
        GCS::send_button_change(c.boot_ms, c.change_ms, c.state);
        const auto frames = sent_frames();
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_EQ(frames[0].msgid, MAVLINK_MSG_ID_BUTTON_CHANGE);
        mavlink_button_change_t m;
        mavlink_msg_button_change_decode(&frames[0], &m);
        EXPECT_EQ(m.time_boot_ms, c.boot_ms);
        EXPECT_EQ(m.last_change_ms, c.change_ms);
        EXPECT_EQ(m.state, c.state);
    }
    mavlink_active = saved_active;
}

} // namespace

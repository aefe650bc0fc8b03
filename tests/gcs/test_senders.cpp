// Senders of the link whose data the sensors below it hold: the battery
// cells' packing, BATTERY_STATUS walking the configured monitors, and the
// RC and output messages (RC_CHANNELS_RAW only on MAVLink 1 links, the
// receiver's RSSI in RC_CHANNELS, no SERVO_OUTPUT_RAW when every output is
// a GPIO pin).

#include "io/rssi/HK_RSSI.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "tests/gcs/GcsFixture.hpp"
#include "tests/io/rc/ChannelsFixture.hpp"
#include "tests/sensors/battery/BattFixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using gcs_test::LinkFixture;

// Marks a cell field that holds no cell. It takes the top uint16_t value, so a real voltage can be
// at most 65534 mV.
constexpr uint16_t NONE = 65535;

// Runs fill_battery_cells as a plain function, with no monitor or link: pack volts and an optional
// cell list go in, the ten main and four extended fields come out.
TEST(BatteryCells, PackAndCellsBecomeTheMessageFields)
{
    struct Case {
        const char *what;
        float pack_v;
        std::vector<uint16_t> cells; // empty: the monitor has no cells
        uint16_t v[10];
        // Without a cell list the four extended fields are 0. With one, the first two stand for
        // cells 11 and 12 and hold NONE when those are absent, while the last two stay 0.
        uint16_t ext[4];
    };
    // In the capped row the cells show 120000 mV of a 200000 mV pack. The missing 80000 mV is
    // 40000 per cell, and 60000 + 40000 = 100000 is cut to 65534.
    const Case cases[] = {
        {"50.4 V pack, no cells",
         50.4f,
         {},
         {50400, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {0, 0, 0, 0}},
        // 140 V: two full pieces of 65534 mV and the rest, 140000 - 131068.
        {"140 V pack, no cells",
         140.0f,
         {},
         {65534, 65534, 8932, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {0, 0, 0, 0}},
        {"no pack at all",
         0.0f,
         {},
         {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {0, 0, 0, 0}},
        {"four cells matching the pack",
         16.0f,
         {4000, 4000, 4000, 4000, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {4000, 4000, 4000, 4000, NONE, NONE, NONE, NONE, NONE, NONE},
         {NONE, NONE, 0, 0}},
        // 400 mV the cells do not show, 100 mV each.
        {"four cells below the pack",
         16.4f,
         {4000, 4000, 4000, 4000, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {4100, 4100, 4100, 4100, NONE, NONE, NONE, NONE, NONE, NONE},
         {NONE, NONE, 0, 0}},
        {"pack below the cells leaves them",
         15.0f,
         {4000, 4000, 4000, 4000, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {4000, 4000, 4000, 4000, NONE, NONE, NONE, NONE, NONE, NONE},
         {NONE, NONE, 0, 0}},
        // Twelve cells: 11 and 12 in the extension; 1.2 V over 12 cells.
        {"twelve cells",
         45.6f,
         {3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700, 3700},
         {3800, 3800, 3800, 3800, 3800, 3800, 3800, 3800, 3800, 3800},
         {3800, 3800, 0, 0}},
        {"a share beyond the largest value is capped",
         200.0f,
         {60000, 60000, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {65534, 65534, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE},
         {NONE, NONE, 0, 0}},
    };
    for (const Case &c : cases) {
        // Both arrays start uninitialised, so the function has to write all fourteen entries
        // itself, unused ones included.
        uint16_t v[10];
        uint16_t ext[4];
        // An empty list is passed as a null pointer with count 0. The other rows pass twelve
        // entries with NONE among them, so the function must leave those out when it divides the
        // missing voltage.
        GCS_MAVLINK::fill_battery_cells(c.pack_v, c.cells.empty() ? nullptr : c.cells.data(),
                                        uint8_t(c.cells.size()), v, ext);
        for (uint8_t i = 0; i < 10; i++) {
            EXPECT_EQ(v[i], c.v[i]) << c.what << ", cell " << unsigned(i + 1);
        }
        for (uint8_t i = 0; i < 4; i++) {
            EXPECT_EQ(ext[i], c.ext[i]) << c.what << ", extended cell " << unsigned(i + 1);
        }
    }
}

// Adds a battery monitor with a fake analog input to the link fixture. The HAL and the parameter
// store are handed raw pointers to members of this fixture, so TearDown has to withdraw them
// before the members die.
class SenderTest : public LinkFixture {
protected:
    void add_groups() override
    {
        HK_HAL::get_HAL_mutable().analogin = &analog;
        // The default-constructed failsafe function means that no callback is supplied. The
        // monitor is created anew for each test, so backends and parameters do not carry over.
        battery.reset(new HK_BattMonitor(0, HK_BattMonitor::battery_failsafe_fn(), PRIORITIES));
        store.add_group("BATT", battery.get(), HK_BattMonitor::var_info, 145);
    }
    void TearDown() override
    {
        // The order matters: the link fixture shuts down while the battery still exists, then the
        // store drops its entries, and only then is the monitor they were registered from
        // destroyed.
        LinkFixture::TearDown();
        store.clear();
        battery.reset();
        HK_HAL::get_HAL_mutable().analogin = nullptr;
    }
    // Decodes the captured BATTERY_STATUS frames in the order sent_frames() returns them. It does
    // not clear the capture, so the result covers what the port has gathered so far.
    std::vector<mavlink_battery_status_t> battery_messages()
    {
        std::vector<mavlink_battery_status_t> out;
        for (const mavlink_message_t &m : sent_frames()) {
            if (m.msgid == MAVLINK_MSG_ID_BATTERY_STATUS) {
                mavlink_battery_status_t b;
                mavlink_msg_battery_status_decode(&m, &b);
                out.push_back(b);
            }
        }
        return out;
    }
    // Static storage lets the array outlive the monitor that is built from it.
    static constexpr int8_t PRIORITIES[] = {-1};
    batt_test::FakeAnalogIn analog;
    std::unique_ptr<HK_BattMonitor> battery;
};

// Monitors 0 and 2 (voltage-only analog): one BATTERY_STATUS per send,
// alternating, each with the pack spread as cells of at most 65534 mV.
TEST_F(SenderTest, BatteryStatusAlternatesBetweenConfiguredMonitors)
{
    // The types must be set before init(), which creates backends from them. Leaving monitor 1
    // unset makes a gap that the sender has to step over.
    battery->params(0)._type.set(3);
    battery->params(2)._type.set(3);
    battery->init();
    ASSERT_NE(battery->backend(0), nullptr);
    ASSERT_EQ(battery->backend(1), nullptr);
    ASSERT_NE(battery->backend(2), nullptr);
    analog.volts[10] = 50.4f; // monitor 0's default voltage pin
    hal_test::set_time_us(3000000);
    battery->read();

    front->update_send(); // the intervals start from the stream rates
    // The interval is in milliseconds. The 2.5 s simulated below leave room for about 25 sends,
    // far above the four the test asks for.
    ASSERT_TRUE(link().set_hk_message_interval(MSG_BATTERY_STATUS, 100));
    std::vector<uint8_t> ids;
    // The bucket joins the send order after the 1 Hz streams' bucket.
    for (uint32_t t_ms = 3000; t_ms < 5500; t_ms += 10) {
        // The fake clock moves only when set, so each pass advances it by 10 ms before giving the
        // link a chance to send.
        hal_test::set_time_us(uint64_t(t_ms) * 1000);
        front->update_send();
    }
    const std::vector<mavlink_battery_status_t> sent = battery_messages();
    // Stops here if too few messages came, since sent[0] is read below. Four messages show each
    // monitor twice, enough to see the order wrap round.
    ASSERT_GE(sent.size(), 4U);
    for (size_t i = 0; i < sent.size(); i++) {
        // Even positions must be monitor 0 and odd ones monitor 2, giving 0, 2, 0, 2. An id of 1
        // would mean that the empty slot was sent.
        EXPECT_EQ(sent[i].id, i % 2 == 0 ? 0 : 2) << "message " << i;
        EXPECT_EQ(sent[i].current_battery, -1) << "no current sensor";
        EXPECT_EQ(sent[i].current_consumed, -1);
    }
    // 50.4 V is 50400 mV, which fits into one field, so the second field already reads as absent.
    EXPECT_EQ(sent[0].voltages[0], 50400);
    EXPECT_EQ(sent[0].voltages[1], NONE);
}

TEST_F(SenderTest, RcChannelsRawOnlyOnMavlinkOneLinks)
{
    rc_test::TestChannels channels;
    hal_test::set_time_us(3000000);
    for (bool mavlink1 : {false, true}) {
        mavlink_status_t *st = mavlink_get_channel_status(MAVLINK_COMM_0);
        // Switches just the output version bit and keeps the other status flags. The casts bring
        // the int result of the bit operation back to the field's width.
        st->flags = mavlink1 ? uint8_t(st->flags | MAVLINK_STATUS_FLAG_OUT_MAVLINK1)
                             : uint8_t(st->flags & ~MAVLINK_STATUS_FLAG_OUT_MAVLINK1);
        // Empties the capture so that the counts below belong to this pass alone.
        port.bytes.clear();
        link().send_message(MSG_RC_CHANNELS_RAW);
        link().send_message(MSG_RC_CHANNELS);
        // Frames are counted after this call, so it makes no difference whether send_message
        // writes at once or leaves a message pending.
        front->update_send();
        int raw = 0, channels_msgs = 0;
        for (const mavlink_message_t &m : sent_frames()) {
            raw += m.msgid == MAVLINK_MSG_ID_RC_CHANNELS_RAW ? 1 : 0;
            channels_msgs += m.msgid == MAVLINK_MSG_ID_RC_CHANNELS ? 1 : 0;
        }
        EXPECT_EQ(raw, mavlink1 ? 1 : 0) << "MAVLink 1: " << mavlink1;
        // RC_CHANNELS is expected in both passes, which shows that a missing RC_CHANNELS_RAW is
        // not simply a silent link.
        EXPECT_EQ(channels_msgs, 1);
    }
}

// A receiver that reports its own RSSI (0..255).
struct ReceiverRssi : HK_RSSI::Sources {
    // Changed by the test between sends. A negative value stands for a receiver without a reading,
    // which the last row expects as 0 on the wire.
    int16_t rssi = -1;
    // The remaining sources fail or return nothing useful, so a non-zero RSSI can come from
    // receiver_rssi() alone.
    bool analog_set_pin(uint8_t) override { return false; }
    float analog_voltage_average() override { return 0.0f; }
    bool channel_pulse_us(uint8_t, uint16_t &) override { return false; }
    int16_t receiver_rssi() override { return rssi; }
    int16_t receiver_link_quality() override { return -1; }
    bool pwm_set_pin(int16_t) override { return false; }
    uint16_t pwm_width_us() override { return 0; }
    float telemetry_radio_rssi() override { return 0.0f; }
    uint32_t millis() override { return 0; }
};

TEST_F(SenderTest, RcChannelsCarryTheReceiverRssi)
{
    rc_test::TestChannels channels;
    hal_test::set_time_us(3000000);
    // Sends one RC_CHANNELS and returns its RSSI field. The field is 0..255 on the wire, so -1 can
    // only mean that no such message was captured.
    const auto sent_rssi = [this]() {
        port.bytes.clear();
        link().send_message(MSG_RC_CHANNELS);
        front->update_send();
        for (const mavlink_message_t &m : sent_frames()) {
            if (m.msgid == MAVLINK_MSG_ID_RC_CHANNELS) {
                mavlink_rc_channels_t rc;
                mavlink_msg_rc_channels_decode(&m, &rc);
                return int(rc.rssi);
            }
        }
        return -1;
    };
    EXPECT_EQ(sent_rssi(), 255) << "no RSSI front end: unknown";
    // Declared before the front end that is built on it, so it is also destroyed after it. The
    // check above has to run before that front end exists.
    ReceiverRssi sources;
    HK_RSSI rssi(sources);
    EXPECT_EQ(sent_rssi(), 255) << "no RSSI source configured: unknown";
    rssi.params().type.set(HK_RSSI::TYPE_RECEIVER);
    // The receiver's 0..255 as 0..254 on the wire, truncated:
    // floor(r x 254 / 255).
    const struct {
        int16_t receiver;
        int wire;
    } cases[] = {{255, 254}, {0, 0}, {128, 127}, {-1, 0}};
    // For 128 the product is 128 x 254 = 32512, and 32512 / 255 = 127.498 becomes 127. A full 255
    // maps to 254, which keeps 255 free to mean unknown.
    for (const auto &c : cases) {
        sources.rssi = c.receiver;
        EXPECT_EQ(sent_rssi(), c.wire) << "receiver RSSI " << c.receiver;
    }
}

TEST(ServoOutputRaw, NotSentOnlyWhenEveryOutputIsAPin)
{
    // Has to come before srv is constructed. Without a front end the answer is false, so the servo
    // message is not held back.
    EXPECT_FALSE(GCS_MAVLINK::all_outputs_gpio()) << "no output front end";
    SRV_Channels srv;
    const struct {
        // Bit n stands for SERVO(n+1): 0x7FFF covers SERVO1 to SERVO15, and 0xFFFF adds SERVO16.
        int32_t gpio_mask;
        int16_t function_of_servo16; // -1: GPIO by function
        bool all_pins;
    } cases[] = {
        {0, 0, false},
        {0x7FFF, 0, false}, // SERVO16 still an output
        {0x7FFF, -1, true}, // ... until its function makes it a pin
        {0xFFFF, 0, true},
    };
    for (const auto &c : cases) {
        srv.params().gpio_mask = c.gpio_mask;
        // Channels count from 0, so 15 is SERVO16. Both settings are written for each row because
        // srv is shared; the last row needs the -1 of the row before it undone.
        srv.channel(15).params().function = c.function_of_servo16;
        EXPECT_EQ(GCS_MAVLINK::all_outputs_gpio(), c.all_pins)
            << std::hex << "SERVO_GPIO_MASK 0x" << c.gpio_mask << ", SERVO16 function " << std::dec
            << c.function_of_servo16;
    }
}

} // namespace

// The notification on the DroneCAN bus through its link: the LED colour
// as 5-6-5 light commands at the DroneCAN levels, refused and sent again
// without a node, and each note of a tune as a beep when NTF_BUZZ_TYPES
// asks for it, sent from the main thread's update.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "io/notify/DroneCAN_RGB_LED.hpp"
#include "io/notify/HK_Notify.hpp"
#include "io/notify/HK_ToneAlarm.hpp"
#include "io/notify/NotifyCanLink.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

namespace {

using notify_test::FakeNotifyBoard;

struct FakeCanLink : NotifyCanLink {
    struct Light {
        uint8_t r5, g6, b5;
    };
    struct Beep {
        float hz, s;
    };
    std::vector<Light> lights;
    std::vector<Beep> beeps;
    bool accept = true;
    bool send_light(uint8_t r, uint8_t g, uint8_t b) override
    {
        if (accept) {
            lights.push_back({r, g, b});
        }
        return accept;
    }
    bool send_beep(float hz, float s) override
    {
        beeps.push_back({hz, s});
        return true;
    }
};

class DroneCANNotifyTest : public ::testing::Test {
protected:
    FakeNotifyBoard board;
    HK_Notify notify{board};
    FakeCanLink link;

    void SetUp() override
    {
        HK_Notify::flags = {};
        HK_Notify::events = 0;
        NotifyCanLink::install(nullptr);
    }
    void TearDown() override
    {
        NotifyCanLink::install(nullptr);
        HK_Notify::flags = {};
        HK_Notify::events = 0;
    }
};

TEST_F(DroneCANNotifyTest, LedColourAsLightCommands)
{
    // Blue while pre-arm passes, green armed with a 3-D fix; the level by
    // NTF_LED_BRIGHT (3 bright 255, 2 medium 204, 1 dim 102) and at most
    // dim with USB connected; red and blue keep their top 5 bits, green 6.
    struct Case {
        int8_t brightness;
        bool usb;
        bool armed;
        FakeCanLink::Light expected;
    };
    const Case cases[] = {
        {3, false, false, {0, 0, 255 >> 3}}, // blue 31
        {2, false, false, {0, 0, 204 >> 3}}, // blue 25
        {1, false, false, {0, 0, 102 >> 3}}, // blue 12
        {3, true, false, {0, 0, 102 >> 3}},  // USB: dim
        {3, false, true, {0, 255 >> 2, 0}},  // green 63
        {2, false, true, {0, 204 >> 2, 0}},  // green 51
        {3, true, true, {0, 102 >> 2, 0}},   // green 25
    };
    NotifyCanLink::install(&link);
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.brightness) * 100 + c.usb * 10 + c.armed);
        HK_Notify::flags = {};
        HK_Notify::flags.pre_arm_check = 1;
        HK_Notify::flags.armed = c.armed;
        HK_Notify::flags.gps_status = 3;
        notify.params().led_brightness = c.brightness;
        board.usb = c.usb;
        DroneCAN_RGB_LED led(notify);
        ASSERT_TRUE(led.init());
        link.lights.clear();
        board.now_us = 50000; // step 0: lit
        led.update();
        ASSERT_EQ(link.lights.size(), 1u);
        EXPECT_EQ(link.lights[0].r5, c.expected.r5);
        EXPECT_EQ(link.lights[0].g6, c.expected.g6);
        EXPECT_EQ(link.lights[0].b5, c.expected.b5);
    }
}

TEST_F(DroneCANNotifyTest, WithoutANodeTheColourWaitsForOne)
{
    HK_Notify::flags.pre_arm_check = 1;
    notify.params().led_brightness = 3;
    DroneCAN_RGB_LED led(notify);
    ASSERT_TRUE(led.init()) << "kept: a node may come later";
    board.now_us = 50000;
    led.update(); // no link at all
    NotifyCanLink::install(&link);
    link.accept = false;
    board.now_us = 70000;
    led.update(); // a link whose node refuses
    EXPECT_TRUE(link.lights.empty());
    link.accept = true;
    board.now_us = 90000;
    led.update();
    ASSERT_EQ(link.lights.size(), 1u) << "the refused colour goes out at the next update";
    EXPECT_EQ(link.lights[0].b5, 31);
    board.now_us = 110000;
    led.update();
    EXPECT_EQ(link.lights.size(), 1u) << "no change, nothing sent";
}

TEST_F(DroneCANNotifyTest, NotesBecomeBeepsWhenAsked)
{
    // The start-up tune with a card: "MFT240L8O4aO5dc...": eighths at
    // tempo 240 are 125 ms, 1/8 of it silent: 109.375 ms of sound, and
    // the board is given whole milliseconds. A4 of octave 4 is note 58:
    // 880 x 2^(12/12) = 1760 Hz; D5 note 63: 880 x 2^(17/12).
    const double d5 = 880.0 * std::pow(2.0, 17.0 / 12.0);
    struct Case {
        int8_t types;
        bool link;
        size_t beeps; // after 240 ms: the first two notes
    };
    const Case cases[] = {{1 | 4, true, 2}, {1, true, 0}, {1 | 4, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.types) * 10 + c.link);
        NotifyCanLink::install(c.link ? &link : nullptr);
        link.beeps.clear();
        notify.params().buzzer_types = c.types;
        board.now_us = 5000000;
        board.timers.clear();
        HK_ToneAlarm alarm(notify);
        ASSERT_TRUE(alarm.init());
        for (int i = 0; i < 12; i++) {
            board.run_ms(20);
            alarm.update();
        }
        ASSERT_EQ(link.beeps.size(), c.beeps);
        if (c.beeps == 2) {
            EXPECT_NEAR(link.beeps[0].hz, 1760.0, 0.01);
            EXPECT_NEAR(link.beeps[0].s, 0.109, 1e-6);
            EXPECT_NEAR(link.beeps[1].hz, d5, 0.01);
            EXPECT_NEAR(link.beeps[1].s, 0.109, 1e-6);
        }
    }
}

} // namespace

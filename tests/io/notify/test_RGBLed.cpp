// The LED colour logic: which sequence each vehicle state shows, the
// 100 ms steps (none skipped), brightness levels and the ground station's
// override, on a driver that records every colour it is given.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/notify/HK_Notify.hpp"
#include "io/notify/RGBLed.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

namespace {

using notify_test::FakeNotifyBoard;

struct RecordingLed : RGBLed {
    struct Colour {
        uint8_t r, g, b;
        uint32_t t_ms;
    };
    std::vector<Colour> sent;
    bool accept = true;
    RecordingLed(HK_Notify &n, const Levels &l) : RGBLed(n, l) {}
    bool init() override { return true; }
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override
    {
        if (accept) {
            sent.push_back({r, g, b, _notify.board().millis()});
        }
        return accept;
    }
};

// The serial LED string's levels: off 0, bright 255, medium 127, dim 51.
constexpr RGBLed::Levels STRING_LEVELS = {0, 255, 127, 51};

class RGBLedTest : public ::testing::Test {
protected:
    FakeNotifyBoard board;
    HK_Notify notify{board};
    RecordingLed led{notify, STRING_LEVELS};

    void SetUp() override
    {
        HK_Notify::flags = {};
        HK_Notify::events = 0;
    }
    void TearDown() override { HK_Notify::flags = {}; }

    // The colour shown now, as one letter: O off, R G B Y (red+green)
    // W (all) or ? for another mix.
    char shown() const
    {
        if (led.sent.empty()) {
            return 'O';
        }
        const auto &c = led.sent.back();
        const int bits = (c.r ? 4 : 0) | (c.g ? 2 : 0) | (c.b ? 1 : 0);
        switch (bits) {
        case 0:
            return 'O';
        case 4:
            return 'R';
        case 2:
            return 'G';
        case 1:
            return 'B';
        case 6:
            return 'Y';
        case 7:
            return 'W';
        default:
            return '?';
        }
    }
    // Ten steps, one update in the middle of each 100 ms.
    std::string ten_steps()
    {
        std::string s;
        for (int step = 0; step < 10; step++) {
            board.now_us = uint32_t(step * 100 + 50) * 1000U;
            led.update();
            s += shown();
        }
        return s;
    }
};

TEST_F(RGBLedTest, StateSequenceFollowsThePriorityOfTheFlags)
{
    const struct {
        const char *what;
        std::function<void(HK_NotifyFlags &)> set;
        const char *steps;
    } cases[] = {
        {"initialising wins over everything",
         [](HK_NotifyFlags &f) {
             f.initialising = 1;
             f.compass_cal_running = 1;
             f.armed = 1;
         },
         "RBRBRBRBRB"},
        {"a calibration", [](HK_NotifyFlags &f) { f.esc_calibration = 1; }, "RBGRBGRBGO"},
        {"temperature calibration during a leak",
         [](HK_NotifyFlags &f) {
             f.temp_cal_running = 1;
             f.leak_detected = 1;
         },
         "RBGRBGRBGO"},
        {"a leak during a radio failsafe",
         [](HK_NotifyFlags &f) {
             f.leak_detected = 1;
             f.failsafe_radio = 1;
         },
         "YYYYYWWWWW"},
        {"estimator bad over a glitch",
         [](HK_NotifyFlags &f) {
             f.ekf_bad = 1;
             f.gps_glitching = 1;
         },
         "YYYYYRRRRR"},
        {"GPS glitching while armed",
         [](HK_NotifyFlags &f) {
             f.gps_glitching = 1;
             f.armed = 1;
         },
         "YYYYYBBBBB"},
        {"battery failsafe", [](HK_NotifyFlags &f) { f.failsafe_battery = 1; }, "YYYYYOOOOO"},
        {"ground-station failsafe", [](HK_NotifyFlags &f) { f.failsafe_gcs = 1; }, "YYYYYOOOOO"},
        {"armed with a 3-D fix",
         [](HK_NotifyFlags &f) {
             f.armed = 1;
             f.gps_status = 3;
         },
         "GGGGGGGGGG"},
        {"armed without a fix", [](HK_NotifyFlags &f) { f.armed = 1; }, "BBBBBBBBBB"},
        {"pre-arm failing", [](HK_NotifyFlags &f) { f.gps_status = 4; }, "YYOOYYOOOO"},
        {"ready with DGPS",
         [](HK_NotifyFlags &f) {
             f.pre_arm_check = 1;
             f.pre_arm_gps_check = 1;
             f.gps_status = 5;
         },
         "GOGOGOGOGO"},
        {"ready with a 3-D fix",
         [](HK_NotifyFlags &f) {
             f.pre_arm_check = 1;
             f.pre_arm_gps_check = 1;
             f.gps_status = 3;
         },
         "GGGGGOOOOO"},
        {"ready, fix but GPS checks failing",
         [](HK_NotifyFlags &f) {
             f.pre_arm_check = 1;
             f.gps_status = 3;
         },
         "BBBBBOOOOO"},
        {"ready without GPS", [](HK_NotifyFlags &f) { f.pre_arm_check = 1; }, "BBBBBOOOOO"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HK_Notify::flags = {};
        c.set(HK_Notify::flags);
        EXPECT_EQ(ten_steps(), c.steps);
    }
}

TEST_F(RGBLedTest, OtherSourcesBySetting)
{
    const struct {
        int8_t source;
        bool armed, pre_arm, safe, initialising;
        const char *steps;
    } cases[] = {
        {2, true, false, false, false, "RRRRRRRRRR"}, {2, false, false, false, false, "GGGGGGGGGG"},
        {3, false, false, false, true, "RGBRGBRGBO"}, {3, true, true, false, false, "RRRRROOOOO"},
        {3, false, true, true, false, "GGGGGOOOOO"},  {3, false, false, true, false, "GOGOGOGOGO"},
        {3, false, true, false, false, "YYYYYOOOOO"}, {3, false, false, false, false, "YOYOYOYOYO"},
        {7, true, true, false, false, "OOOOOOOOOO"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "source " << int(c.source) << " " << c.steps);
        HK_Notify::flags = {};
        HK_Notify::flags.armed = c.armed;
        HK_Notify::flags.pre_arm_check = c.pre_arm;
        HK_Notify::flags.initialising = c.initialising;
        board.safe = c.safe;
        notify.params().led_override = c.source;
        EXPECT_EQ(ten_steps(), c.steps);
    }
}

TEST_F(RGBLedTest, LateUpdateTakesTheNextStepNotTheCurrentOne)
{
    HK_Notify::flags.pre_arm_check = 1; // blue x5, off x5
    std::string s;
    // Steps 0, 1, then a pause of 250 ms: the clock says step 4, the LED
    // shows step 2, then 3, 4 ...
    for (uint32_t t_ms : {50U, 150U, 400U, 420U, 520U, 620U, 720U}) {
        board.now_us = t_ms * 1000U;
        led.update();
        s += shown();
    }
    EXPECT_EQ(s, "BBBBBOO");
}

TEST_F(RGBLedTest, BrightnessLevels)
{
    const struct {
        int8_t setting;
        bool usb;
        uint8_t level;
    } cases[] = {
        {3, false, 255}, {2, false, 127}, {1, false, 51},
        {0, false, 0},   {9, false, 255}, // any other value is bright
        {3, true, 51},                    // USB: no brighter than dim
        {0, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.setting) << " usb " << c.usb);
        notify.params().led_brightness = c.setting;
        board.usb = c.usb;
        EXPECT_EQ(led.brightness(), c.level);
    }
    // The inverted driver (off 255, bright 0): with USB off and medium
    // become dim, bright stays.
    RecordingLed inverted(notify, {255, 0, 127, 79});
    board.usb = true;
    for (const auto &c :
         {std::make_pair(int8_t(0), uint8_t(79)), std::make_pair(int8_t(2), uint8_t(79)),
          std::make_pair(int8_t(3), uint8_t(0))}) {
        notify.params().led_brightness = c.first;
        EXPECT_EQ(inverted.brightness(), c.second);
    }
}

TEST_F(RGBLedTest, SendsOnlyChangesAndRetriesRefusedOnes)
{
    HK_Notify::flags.armed = 1; // solid blue
    for (uint32_t t_ms = 0; t_ms < 1000; t_ms += 20) {
        board.now_us = t_ms * 1000U;
        led.update();
    }
    EXPECT_EQ(led.sent.size(), 1U);

    // Hardware that refuses a colour is asked again on the next update.
    HK_Notify::flags.armed = 0; // pre-arm failing: yellow at step 0
    led.accept = false;
    board.now_us = 1000000;
    led.update();
    led.accept = true;
    board.now_us = 1020000;
    led.update();
    ASSERT_EQ(led.sent.size(), 2U);
    EXPECT_EQ(shown(), 'Y');
}

TEST_F(RGBLedTest, LedControlOverride)
{
    HK_LedControl msg{4, {10, 20, 30, 2}};
    // Ignored unless the override is the source.
    led.handle_led_control(msg);
    notify.params().led_override = 1;
    led.update();
    EXPECT_TRUE(led.sent.empty() || (led.sent.back().r == 0 && led.sent.back().g == 0));

    // Rate 2 Hz: off for the first 250 ms of each 500 ms, the colour after,
    // counted from the message's arrival; the colour is sent unscaled.
    board.now_us = 10000000;
    led.handle_led_control(msg);
    std::vector<std::pair<uint32_t, bool>> lit;
    for (uint32_t dt = 0; dt < 1000; dt += 10) {
        board.now_us = (10000 + dt) * 1000U;
        led.update();
        const auto &c = led.sent.back();
        lit.push_back({dt, c.r == 10 && c.g == 20 && c.b == 30});
    }
    for (const auto &p : lit) {
        SCOPED_TRACE(p.first);
        EXPECT_EQ(p.second, (p.first % 500) > 250);
    }

    // Three bytes: solid; another length keeps the colour but restarts
    // the cycle.
    led.handle_led_control(HK_LedControl{3, {1, 2, 3}});
    board.now_us += 20000;
    led.update();
    EXPECT_EQ(led.sent.back().b, 3);
    led.handle_led_control(HK_LedControl{5, {9, 9, 9, 9, 9}});
    board.now_us += 20000;
    led.update();
    EXPECT_EQ(led.sent.back().b, 3);
}

} // namespace

// Serial LED strings: which outputs become strings of how many LEDs in
// which mode, the ProfiLED clock, and every string getting the colour.
#include <gtest/gtest.h>

#include "io/notify/HK_Notify.hpp"
#include "io/notify/SerialLED.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

namespace {

using notify_test::FakeNotifyBoard;
using Mode = HK_HAL::RCOutput::output_mode;

// HK_Notify::flags is static, so it outlives the fixture. It is emptied before and after each test
// so that no state leaks into the next one.
class SerialLEDTest : public ::testing::Test {
protected:
    FakeNotifyBoard board;
    HK_Notify notify{board};
    void SetUp() override
    {
        HK_Notify::flags = {};
        HK_Notify::flags.armed = 1; // solid blue
    }
    void TearDown() override { HK_Notify::flags = {}; }
};

TEST_F(SerialLEDTest, StringsByFunctionKindAndLength)
{
    // Bit n of a mask stands for output n + 1. Functions 120 and 123 both feed the NeoPixel kinds,
    // so one string set covers outputs 5 and 7.
    board.functions[120] = 1U << 4; // output 5
    board.functions[123] = 1U << 6; // output 7
    board.functions[129] = 1U << 0;
    board.functions[132] = 1U << 1; // the ProfiLED clock on output 2
    // A led_len of 0 is raised to 1. NeoPixel accepts the full 127, while ProfiLED stops at 126
    // and is the only kind here with a clock mask.
    const struct {
        SerialLED::Kind kind;
        int8_t led_len;
        uint32_t mask;
        Mode mode;
        uint8_t leds;
        uint32_t clock;
    } cases[] = {
        {SerialLED::Kind::NEOPIXEL_GRB, 4, (1U << 4) | (1U << 6), Mode::MODE_NEOPIXEL, 4, 0},
        {SerialLED::Kind::NEOPIXEL_RGB, 0, (1U << 4) | (1U << 6), Mode::MODE_NEOPIXELRGB, 1, 0},
        {SerialLED::Kind::NEOPIXEL_GRB, 127, (1U << 4) | (1U << 6), Mode::MODE_NEOPIXEL, 127, 0},
        {SerialLED::Kind::PROFILED, 127, 1U << 0, Mode::MODE_PROFILED, 126, 1U << 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " len " << int(c.led_len));
        // The board outlives the loop pass, so old strings must go or the checks below would also
        // see those of the previous case.
        board.strings.clear();
        notify.params().led_len = c.led_len;
        SerialLED led(notify, c.kind);
        ASSERT_TRUE(led.init());
        EXPECT_EQ(led.output_mask(), c.mask);
        for (const auto &s : board.strings) {
            EXPECT_EQ(s.second.mode, c.mode);
            EXPECT_EQ(s.second.num_leds, c.leds);
            EXPECT_EQ(s.second.clock_mask, c.clock);
        }
        // Armed means solid blue, so a single update must set blue to 255 on each string and send
        // it exactly once.
        led.update();
        for (const auto &s : board.strings) {
            EXPECT_EQ(s.second.b, 255);
            EXPECT_EQ(s.second.r, 0);
            EXPECT_EQ(s.second.sends, 1U);
        }
    }
}

TEST_F(SerialLEDTest, ProfiledNeedsAClockAndNoStringStillWorks)
{
    // Function 130 has an output but the clock function 132 has none, so init() must refuse.
    board.functions[130] = 1U << 2;
    SerialLED without_clock(notify, SerialLED::Kind::PROFILED);
    EXPECT_FALSE(without_clock.init());

    board.functions.clear();
    SerialLED none(notify, SerialLED::Kind::NEOPIXEL_GRB);
    EXPECT_TRUE(none.init()); // an empty mask still counts as working
    EXPECT_EQ(none.output_mask(), 0U);
    none.update();
    EXPECT_TRUE(board.strings.empty());
}

} // namespace

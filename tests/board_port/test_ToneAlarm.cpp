// The buzzer's tone as the TIM5 observer sees it, and the DShot beep
// commands by pitch.
#include "board_port/ToneAlarm.hpp"
#include "platform/stm32/host/TimerDmaHost.hpp"
#include "tests/support/ToneObserver.hpp"

#include <gtest/gtest.h>

namespace {

// Each row gives the requested pitch and volume, then the frequency and duty the observer must
// report. Duty is half the volume, so full volume is a square wave, and a silent row expects both
// readings to be zero.
TEST(ToneAlarmTest, ToneFrequencyAndDuty)
{
    struct Case {
        float frequency_hz, volume;
        float seen_hz, seen_duty;
    };
    // At 1 MHz, 440 Hz needs 2272.7 counts, so the expected period is 2273 with a pulse of 1136,
    // or 439.95 Hz. The 0.01 Hz tolerance would reject an exact 440.
    const Case cases[] = {
        {1000.0f, 1.0f, 1000.0f, 0.5f},
        {2000.0f, 0.5f, 2000.0f, 0.25f}, // pulse round(250) x 0.5 = 125 of 500
        {440.0f, 1.0f, 1000000.0f / 2273.0f, 1136.0f / 2273.0f},
        {0.0f, 1.0f, 0.0f, 0.0f}, // silent
        {1000.0f, 0.0f, 0.0f, 0.0f},
        {1000.0f, 1e-8f, 0.0f, 0.0f}, // below 2^-23: silent
    };
    for (const Case &c : cases) {
        stm32::attach_timer_dma_listener(nullptr);
        ChibiOS::ToneAlarm tone;
        ASSERT_TRUE(tone.init(0));
        tone.set_buzzer_tone(c.frequency_hz, c.volume, 100);
        EXPECT_NEAR(board_test::ToneObserver::frequency_hz(), c.seen_hz, 0.01f) << c.frequency_hz;
        EXPECT_NEAR(board_test::ToneObserver::duty(), c.seen_duty, 1e-4f) << c.frequency_hz;
    }
}

TEST(ToneAlarmTest, DshotBeepCommandByPitch)
{
    struct Case {
        float frequency_hz;
        uint8_t command;
    };
    // The pitches sit in pairs around the limits: 1046.9 still gives 1 while 1047.0 gives 2.
    const Case cases[] = {
        {0.0f, 0},    {500.0f, 1},  {1046.9f, 1}, {1047.0f, 2}, {1200.0f, 3},
        {1318.0f, 3}, {1319.0f, 4}, {1396.0f, 4}, {1397.0f, 5}, {4000.0f, 5},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ChibiOS::ToneAlarm::dshot_beep_command(c.frequency_hz), c.command)
            << c.frequency_hz;
    }
}

} // namespace

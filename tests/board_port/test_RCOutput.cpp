// PWM, one-shot and brushed outputs measured on the simulated pins; the
// safety switch, its button and LED; banners and group queries.
#include "core/common/ExpandingString.hpp"
#include "tests/board_port/OutputFixture.hpp"

#include <gtest/gtest.h>

using HK_HAL::RCOutput;

namespace {

// Each row gets a fixture of its own, so no mode or rate carries over. The lambda copies the
// measurements out and the checks follow run(), whose result is asserted first because the numbers
// mean nothing after a failed run.
TEST(RCOutputPwm, WidthsAreMeasuredOnTheirPins)
{
    struct Case {
        uint8_t chan; // 0-based output
        const char *pin;
        uint16_t width_us;
    };
    const Case cases[] = {
        {3, "PA3", 1500}, // TIM2 CH4
        {0, "PB1", 1100}, // TIM1 CH3N: a complementary output
        {1, "PB0", 1900}, // TIM1 CH2N
        {2, "PA8", 1000}, // TIM1 CH1
        {6, "PC9", 2000}, // TIM8 CH4
        {7, "PC8", 1234}, // TIM8 CH3
    };
    for (const Case &c : cases) {
        OutputFixture f;
        double high = 0, period = 0;
        ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
            // A disabled channel ignores writes and the safety holds its pin at 0, so both have to
            // be dealt with before the write.
            f.rcout->enable_ch(c.chan);
            f.rcout->force_safety_off();
            f.rcout->write(c.chan, c.width_us);
            high = f.timers.pwm_high_us(c.chan);
            period = f.timers.pwm_period_us(c.chan);
        }));
        EXPECT_STREQ(sim::OutputTimerModel::PINS[c.chan].name, c.pin);
        EXPECT_DOUBLE_EQ(high, c.width_us) << c.pin;
        EXPECT_DOUBLE_EQ(period, 20000.0) << c.pin; // 50 Hz
    }
}

TEST(RCOutputPwm, FrequencyIsCappedPerMode)
{
    struct Case {
        uint8_t chan;
        RCOutput::output_mode mode;
        uint16_t asked_hz;
        uint16_t freq_hz;    // get_freq
        uint32_t counter_hz; // on the timer
    };
    // Normal PWM counts whole microseconds. Brushed use wants a finer tick: 168 MHz / 8 MHz = 21
    // exactly on TIM1, but 84 / 8 = 10.5 on TIM2, so that timer falls to 4 MHz, where the divider
    // is 21.
    const Case cases[] = {
        {3, RCOutput::MODE_PWM_NORMAL, 490, 400, 1000000}, // PWM tops out at 400 Hz
        {3, RCOutput::MODE_PWM_NORMAL, 400, 400, 1000000},
        {3, RCOutput::MODE_PWM_NORMAL, 50, 50, 1000000},
        {0, RCOutput::MODE_PWM_BRUSHED, 490, 490, 8000000}, // brushed keeps it
        {3, RCOutput::MODE_PWM_BRUSHED, 490, 490, 4000000}, // 84 MHz: 8 MHz does not divide it
        {0, RCOutput::MODE_PWM_BRUSHED, 16000, 16000, 8000000},
    };
    for (const Case &c : cases) {
        OutputFixture f;
        uint16_t got = 0;
        uint32_t counter = 0;
        double period_us = 0;
        ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
            f.rcout->enable_ch(c.chan);
            f.rcout->force_safety_off();
            // The limit depends on the mode, so the mode is set before the rate; in normal PWM
            // mode 490 Hz would come out as 400.
            f.rcout->set_output_mode(1U << c.chan, c.mode);
            f.rcout->set_freq(1U << c.chan, c.asked_hz);
            HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
            f.rcout->write(c.chan, 1500);
            got = f.rcout->get_freq(c.chan);
            counter = sim::OutputTimerModel::counter_hz(sim::OutputTimerModel::PINS[c.chan].timer);
            period_us = f.timers.pwm_period_us(c.chan);
        }));
        EXPECT_EQ(got, c.freq_hz) << c.asked_hz;
        EXPECT_EQ(counter, c.counter_hz) << c.asked_hz;
        // A period is a whole number of ticks: 490 Hz at 4 MHz needs 8163.27, and 8163 ticks give
        // 490.02 Hz, hence the tolerance.
        EXPECT_NEAR(1e6 / period_us, c.freq_hz, 1.0) << c.asked_hz;
    }
}

TEST(RCOutputPwm, SlowRatesFitSixteenBitTimers)
{
    // Below 15.3 Hz a period of 1 MHz ticks no longer fits TIM1's and
    // TIM8's 16-bit reload register; TIM2 counts 32 bits.
    struct Case {
        uint8_t chan;
        uint16_t rate_hz;
    };
    // At 10 Hz a period is 100000 µs and at 1 Hz 1000000 µs, so a 16-bit timer has to count
    // slower, while 16 Hz needs 62500 and still fits. Channel 3 is the one on TIM2.
    const Case cases[] = {
        {2, 10}, {6, 10}, {3, 10}, {2, 15}, {7, 15}, {2, 1}, {6, 4}, {2, 16},
    };
    for (const Case &c : cases) {
        OutputFixture f;
        double high = 0, period = 0, tick_us = 0;
        ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
            f.rcout->enable_ch(c.chan);
            f.rcout->force_safety_off();
            f.rcout->set_freq(1U << c.chan, c.rate_hz);
            f.rcout->write(c.chan, 1500);
            high = f.timers.pwm_high_us(c.chan);
            period = f.timers.pwm_period_us(c.chan);
            // A slower counter has coarser ticks, so the tolerance is one tick at the rate chosen
            // rather than a fixed figure. The pulse must still last 1500 µs, not 1500 ticks.
            tick_us =
                1e6 / sim::OutputTimerModel::counter_hz(sim::OutputTimerModel::PINS[c.chan].timer);
        }));
        SCOPED_TRACE(testing::Message()
                     << "output " << int(c.chan) << " at " << c.rate_hz << " Hz");
        EXPECT_NEAR(period, 1e6 / c.rate_hz, tick_us);
        EXPECT_NEAR(high, 1500.0, tick_us);
    }
}

// Duty is (width - 1000) / 1000, limited to the range 0 to 1: 1250 gives 250 / 1000 = 0.25, 900
// stays at 0 and 2100 at 1.
TEST(RCOutputPwm, BrushedDutyFollowsTheEscRange)
{
    struct Case {
        uint16_t width_us;
        double duty; // of the period
    };
    const Case cases[] = {{900, 0.0},  {1000, 0.0}, {1250, 0.25},
                          {1500, 0.5}, {2000, 1.0}, {2100, 1.0}};
    for (const Case &c : cases) {
        OutputFixture f;
        double high = 0, period = 0;
        ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
            HK_HAL::RCOutput::set_esc_scaling(1000, 2000);
            f.rcout->enable_ch(0);
            f.rcout->force_safety_off();
            f.rcout->set_output_mode(1U << 0, RCOutput::MODE_PWM_BRUSHED);
            f.rcout->set_freq(1U << 0, 1000);
            f.rcout->write(0, c.width_us);
            high = f.timers.pwm_high_us(0);
            period = f.timers.pwm_period_us(0);
        }));
        EXPECT_NEAR(high / period, c.duty, 1e-3) << c.width_us;
    }
}

TEST(RCOutputPwm, DefaultRateSparesFastGroups)
{
    OutputFixture f;
    double tim2 = 0, tim8 = 0, tim1 = 0;
    ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
        for (uint8_t ch = 0; ch < 8; ch++) {
            f.rcout->enable_ch(ch);
            f.rcout->write(ch, 1500);
        }
        f.rcout->force_safety_off();
        // The mask names one channel, but the rate belongs to the timer, so channel 7 changes with
        // it. This call must come before set_default_rate(), which then moves TIM1 and TIM2 to 1e6
        // / 100 = 10000 µs and leaves TIM8 at 1e6 / 200 = 5000.
        f.rcout->set_freq(1U << 6, 200); // TIM8 becomes a fast group
        f.rcout->set_default_rate(100);
        tim2 = f.timers.pwm_period_us(3);
        tim8 = f.timers.pwm_period_us(6);
        tim1 = f.timers.pwm_period_us(2);
    }));
    EXPECT_EQ(tim2, 10000.0);
    EXPECT_EQ(tim8, 5000.0);
    EXPECT_EQ(tim1, 10000.0);
}

TEST(RCOutputPwm, DisabledChannelStopsAndIgnoresWrites)
{
    OutputFixture f;
    double stopped = -1, ignored = -1, other = 0;
    ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
        f.rcout->enable_ch(3);
        // Channels 3 and 4 share TIM2, so the test also shows that disabling one leaves its
        // neighbour running.
        f.rcout->enable_ch(4);
        f.rcout->force_safety_off();
        f.rcout->write(3, 1500);
        f.rcout->write(4, 1500);
        f.rcout->disable_ch(3);
        stopped = f.timers.pwm_high_us(3);
        f.rcout->write(3, 1700);
        ignored = f.timers.pwm_high_us(3);
        other = f.timers.pwm_high_us(4);
    }));
    EXPECT_EQ(stopped, 0.0);
    EXPECT_EQ(ignored, 0.0);
    EXPECT_EQ(other, 1500.0);
}

TEST(RCOutputOneShot, EachPushTriggersOnePulse)
{
    struct Case {
        RCOutput::output_mode mode;
        uint16_t width_us;
        double pulse_us;
    };
    // OneShot125 divides the width by 8, so 1500 becomes 187.5 µs; plain OneShot sends it
    // unchanged.
    const Case cases[] = {
        {RCOutput::MODE_PWM_ONESHOT125, 1500, 187.5},
        {RCOutput::MODE_PWM_ONESHOT125, 1000, 125.0},
        {RCOutput::MODE_PWM_ONESHOT125, 2000, 250.0},
        {RCOutput::MODE_PWM_ONESHOT, 1500, 1500.0},
    };
    for (const Case &c : cases) {
        OutputFixture f;
        uint32_t triggers = 0;
        double width = 0, pwm = 1;
        ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
            f.rcout->enable_ch(3);
            f.rcout->force_safety_off();
            f.rcout->set_output_mode(1U << 3, c.mode);
            for (int i = 0; i < 5; i++) {
                f.rcout->write(3, c.width_us);
                OutputFixture::sleep_us(2500);
            }
            triggers = f.timers.oneshot_triggers(3);
            width = f.timers.oneshot_width_us(3);
            pwm = f.timers.pwm_period_us(3);
        }));
        EXPECT_EQ(triggers, 5u);
        EXPECT_DOUBLE_EQ(width, c.pulse_us);
        EXPECT_EQ(pwm, 0.0); // no free-running pulses in one-shot use
    }
}

TEST(RCOutputOneShot, OutputThreadRetriggersWithoutPushes)
{
    OutputFixture f;
    uint32_t triggers = 0;
    // run() is called without the options the other tests pass, and here the output thread is at
    // work: only one write is made, yet the pulses go on.
    ASSERT_TRUE(f.run([&] {
        f.rcout->enable_ch(3);
        f.rcout->force_safety_off();
        f.rcout->set_output_mode(1U << 3, RCOutput::MODE_PWM_ONESHOT125);
        f.rcout->write(3, 1500);
        OutputFixture::sleep_ms(100);
        triggers = f.timers.oneshot_triggers(3);
    }));
    // The first from the write, then one every ~4 ms from the thread.
    EXPECT_GE(triggers, 20u);
    EXPECT_LE(triggers, 26u);
}

TEST(RCOutputSafety, SafetyHoldsOutputsOutsideTheMask)
{
    OutputFixture f;
    // Set before safety_update(), which is what reads it. Output 4 is in the mask and moves with
    // the safety on; output 3 is not and stays at 0.
    f.services.mask = 1U << 4;
    uint16_t read3 = 1, last3 = 0, read4 = 0;
    double pin3 = -1, pin4 = -1, pin3_off = 0;
    ASSERT_TRUE(f.run({false, false, 2000000}, [&] {
        OutputFixture::sleep_ms(150);
        f.rcout->safety_update(); // loads the mask
        f.rcout->enable_ch(3);
        f.rcout->enable_ch(4);
        EXPECT_EQ(f.rcout->_safety_switch_state(), 1);
        f.rcout->write(3, 1500);
        f.rcout->write(4, 1600);
        // While an output is held, read() answers with 0, but read_last_sent() keeps the 1500 that
        // was asked for.
        read3 = f.rcout->read(3);
        last3 = f.rcout->read_last_sent(3);
        read4 = f.rcout->read(4);
        pin3 = f.timers.pwm_high_us(3);
        pin4 = f.timers.pwm_high_us(4);
        f.rcout->force_safety_off();
        // Written again after the safety goes off, so this test does not tell whether the held
        // 1500 would come out by itself.
        f.rcout->write(3, 1500);
        pin3_off = f.timers.pwm_high_us(3);
    }));
    EXPECT_EQ(read3, 0);
    EXPECT_EQ(last3, 1500);
    EXPECT_EQ(read4, 1600);
    EXPECT_EQ(pin3, 0.0);
    EXPECT_EQ(pin4, 1600.0);
    EXPECT_EQ(pin3_off, 1500.0);
}

TEST(RCOutputSafety, HoldingTheButtonOneSecondToggles)
{
    OutputFixture f;
    std::vector<uint8_t> states;
    size_t lit_on = 0, lit_off = 0;
    ASSERT_TRUE(f.run({false, true, 20000000}, [&] {
        OutputFixture::sleep_ms(1600);
        // While on: the LED flashes 4 of every 16 steps.
        const size_t before = f.pads.safety_led_changes().size();
        // One full LED cycle is 16 steps of 100 ms. A window of that length holds the same number
        // of changes wherever in the cycle it starts.
        OutputFixture::sleep_ms(1600);
        lit_on = f.pads.safety_led_changes().size() - before;

        f.pads.press_safety_button(true);
        // Sampled every 100 ms: the tenth sample of a held button toggles.
        OutputFixture::sleep_ms(850);
        states.push_back(f.rcout->_safety_switch_state()); // not yet
        OutputFixture::sleep_ms(200);
        states.push_back(f.rcout->_safety_switch_state()); // toggled off
        OutputFixture::sleep_ms(1950);
        states.push_back(f.rcout->_safety_switch_state()); // held: no second toggle
        f.pads.press_safety_button(false);
        // Gives the sampler time to see the button released; the next press has to be counted from
        // zero.
        OutputFixture::sleep_ms(200);
        const size_t off_before = f.pads.safety_led_changes().size();
        OutputFixture::sleep_ms(1600);
        lit_off = f.pads.safety_led_changes().size() - off_before;
        EXPECT_TRUE(f.pads.safety_led_lit()); // steady while off

        f.pads.press_safety_button(true);
        OutputFixture::sleep_ms(1100);
        states.push_back(f.rcout->_safety_switch_state()); // back on
        f.pads.press_safety_button(false);
        OutputFixture::sleep_ms(300);
        // A short press does nothing.
        f.pads.press_safety_button(true);
        OutputFixture::sleep_ms(500);
        f.pads.press_safety_button(false);
        OutputFixture::sleep_ms(1000);
        states.push_back(f.rcout->_safety_switch_state());
    }));
    // 1 is safety on and 2 is safety off.
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 2, 2, 1, 1}));
    EXPECT_EQ(lit_on, 8u); // 4 flashes per 1.6 s cycle, on and off
    EXPECT_EQ(lit_off, 0u);
}

TEST(RCOutputPwm, CorkedWritesWaitForPush)
{
    OutputFixture f;
    double before = -1, after = -1;
    ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
        f.rcout->enable_ch(0);
        f.rcout->enable_ch(1);
        f.rcout->force_safety_off();
        // These writes are outside the cork and reach the pins at once, which gives the sum of
        // 2000 that must survive until push(). After it the sum is 1700 + 1800 = 3500.
        f.rcout->write(0, 1000);
        f.rcout->write(1, 1000);
        f.rcout->cork();
        f.rcout->write(0, 1700);
        f.rcout->write(1, 1800);
        before = f.timers.pwm_high_us(0) + f.timers.pwm_high_us(1);
        f.rcout->push();
        after = f.timers.pwm_high_us(0) + f.timers.pwm_high_us(1);
    }));
    EXPECT_EQ(before, 2000.0);
    EXPECT_EQ(after, 3500.0);
}

TEST(RCOutputGroups, QueriesFollowTheTimerGroups)
{
    OutputFixture f;
    uint32_t disabled = 0, mode_mask = 0;
    RCOutput::output_mode mode = RCOutput::MODE_PWM_NONE;
    ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
        // Asked before any channel is enabled. Channel 0 is in the mask and is left out of the
        // answer; its two partners on TIM1 are what comes back.
        disabled = f.rcout->get_disabled_channels(1U << 0);
        for (uint8_t ch = 0; ch < 8; ch++) {
            f.rcout->enable_ch(ch);
        }
        // One bit is enough to switch the whole timer, so the mask returned through mode_mask has
        // bit 7 as well.
        f.rcout->set_output_mode(1U << 6, RCOutput::MODE_PWM_ONESHOT);
        mode = f.rcout->get_output_mode(mode_mask);
    }));
    EXPECT_EQ(disabled, (1U << 1) | (1U << 2));
    EXPECT_EQ(mode, RCOutput::MODE_PWM_ONESHOT);
    EXPECT_EQ(mode_mask, (1U << 6) | (1U << 7));
}

TEST(RCOutputGroups, BannerNamesRunsOfChannels)
{
    struct Case {
        bool initialised;
        uint32_t dshot_mask;   // outputs switched to DShot600
        uint32_t oneshot_mask; // outputs switched to OneShot
        const char *banner;
    };
    // Mask bits count from 0 and the banner from 1: 0x7 is outputs 1-3, and bit 6 takes all of
    // TIM8, outputs 7-8. Neighbours in the same mode merge into one run.
    const Case cases[] = {
        {true, 0x7, 0, "RCOut: DS600:1-3 PWM:4-8"},
        {true, 0, 0, "RCOut: PWM:1-8"},
        {true, 0x7, 1U << 6, "RCOut: DS600:1-3 PWM:4-6 OneS:7-8"},
        {false, 0, 0, "RCOut: Initialising"},
    };
    for (const Case &c : cases) {
        OutputFixture f;
        char banner[50] = {};
        ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
            if (c.dshot_mask) {
                f.rcout->set_output_mode(c.dshot_mask, RCOutput::MODE_PWM_DSHOT600);
            }
            if (c.oneshot_mask) {
                f.rcout->set_output_mode(c.oneshot_mask, RCOutput::MODE_PWM_ONESHOT);
            }
            f.services.initialised = c.initialised;
            EXPECT_TRUE(f.rcout->get_output_mode_banner(banner, sizeof(banner)));
        }));
        EXPECT_STREQ(banner, c.banner);
    }
}

TEST(RCOutputGroups, TimerReportListsEveryGroup)
{
    OutputFixture f;
    std::string text;
    ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
        f.rcout->set_output_mode(0x7, RCOutput::MODE_PWM_DSHOT600);
        f.rcout->set_output_mode(1U << 6, RCOutput::MODE_NEOPIXEL);
        ExpandingString str;
        f.rcout->timer_info(str);
        // get_string() is tested first because building a std::string from a null pointer is
        // undefined.
        text = str.get_string() ? str.get_string() : "";
    }));
    // FREQ is what a whole divider allows: 168 MHz / 6.4 MHz = 26.25, so a divider of 26 gives
    // 6461538 Hz. For DShot600, 168 / 4.8 = 35 exactly, so both columns agree.
    EXPECT_EQ(text, "TIMERV1\n"
                    "TIM2  CLK=  84Mhz MODE=  PWM FREQ=       8 TGT=       8\n"
                    "TIM8  CLK= 168Mhz MODE= NeoP FREQ= 6461538 TGT= 6400000\n"
                    "TIM1  CLK= 168Mhz MODE=DS600 FREQ= 4800000 TGT= 4800000\n");
}

TEST(RCOutputGroups, RequestsOutsideTheBoardAreIgnored)
{
    OutputFixture f;
    ASSERT_TRUE(f.run({false, false, 1000000}, [&] {
        f.rcout->write(16, 1500);
        f.rcout->write(200, 1500);
        f.rcout->enable_ch(12);
        f.rcout->write(12, 1500); // no group
        EXPECT_EQ(f.rcout->get_freq(12), 50);
        EXPECT_EQ(f.rcout->get_freq(99), 50);
        EXPECT_EQ(f.rcout->read(200), 0);
    }));
    // Before init nothing is driven and get_freq answers 50.
    ChibiOS::RCOutput fresh;
    EXPECT_EQ(fresh.get_freq(3), 50);
}

} // namespace

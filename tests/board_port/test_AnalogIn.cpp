// Analog input: voltages injected on the board's analog pins reach the
// sources as averaged counts and volts; pin selection; source slots.
#include "board_port/AnalogIn.hpp"
#include "sim/board/AnalogPins.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Injects voltages on simulated analog pins, drives the port's timer tick by hand and checks the
// counts and volts its sources report. A voltage set on the pins is sampled by the adc's ticks,
// gathered in the source that channel() returned, and becomes an average when the test reads it.
// Tests that sample therefore call init(), take a channel, tick, and then read. The last test
// feeds a source directly and needs no ticks.
struct AdcFixture : ::testing::Test {
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices services;
    sim::AnalogPins pins;
    ChibiOS::AnalogIn adc{services};

    // The timer thread's 1 kHz calls for ms milliseconds.
    void run_timer_ms(uint32_t ms)
    {
        // One tick per 1 ms sleep, so ms is also the number of ticks. The sleep needs a board
        // thread, so callers run inside run_on_board.
        for (uint32_t i = 0; i < ms; i++) {
            adc._timer_tick();
            chThdSleepMilliseconds(1);
        }
    }
};

TEST_F(AdcFixture, InjectedVoltagesReachTheirSources)
{
    struct Case {
        uint8_t pin;
        double volts;
    };
    const Case cases[] = {{10, 1.25}, {11, 0.0}, {12, 3.3}, {15, 2.0}};
    hk_test::run_on_board([&] {
        adc.init();
        HK_HAL::AnalogSource *src[4];
        for (int i = 0; i < 4; i++) {
            pins.set_voltage(cases[i].pin, cases[i].volts);
            src[i] = adc.channel(cases[i].pin);
            ASSERT_NE(src[i], nullptr);
        }
        run_timer_ms(100);
        for (int i = 0; i < 4; i++) {
            // 1.25 V is 1551.5 counts, rounded to 1552. 3.3 V would be 4096, one past the 12-bit
            // range, so it is capped at 4095; that reads back as 3.2992 V, within the 0.001
            // tolerance.
            const float counts = float(std::min(4095.0, std::round(cases[i].volts / 3.3 * 4096)));
            EXPECT_FLOAT_EQ(src[i]->read_latest(), counts) << int(cases[i].pin);
            EXPECT_FLOAT_EQ(src[i]->read_average(), counts);
            EXPECT_NEAR(src[i]->voltage_average(), cases[i].volts, 0.001) << int(cases[i].pin);
            EXPECT_NEAR(src[i]->voltage_average_ratiometric(), cases[i].volts, 0.001);
        }
        EXPECT_EQ(adc.board_voltage(), 0.0f);
        EXPECT_EQ(adc.power_status_flags(), 0);
    });
}

TEST_F(AdcFixture, AverageFollowsTheVoltageBetweenReads)
{
    hk_test::run_on_board([&] {
        adc.init();
        HK_HAL::AnalogSource *batt = adc.channel(10);
        pins.set_voltage(10, 1.0);
        run_timer_ms(50);
        EXPECT_NEAR(batt->voltage_average(), 1.0, 0.001);
        pins.set_voltage(10, 2.0);
        run_timer_ms(50);
        // The 10 ms window that straddles the change still holds 1 V samples.
        const float mixed = batt->voltage_average();
        EXPECT_GT(mixed, 1.0f);
        EXPECT_LT(mixed, 2.0f);
        // The read above used up the mixed samples, so the next average holds 2 V samples alone.
        run_timer_ms(50);
        EXPECT_NEAR(batt->voltage_average(), 2.0, 0.001);
        // Nothing new since the last read: the previous average stays.
        EXPECT_NEAR(batt->voltage_average(), 2.0, 0.001);
    });
}

TEST_F(AdcFixture, SetPin)
{
    struct Case {
        uint8_t pin;
        bool ok;
        int16_t pin_after;
    };
    // The order matters because one source runs through all the cases: a refused pin must leave
    // the last accepted one, so 13 still reports 103.
    const Case cases[] = {
        {255, false, 10}, {10, true, 10}, {7, false, 10},   {11, true, 11},
        {12, true, 12},   {15, true, 15}, {103, true, 103}, {13, false, 103},
    };
    ChibiOS::AnalogSource src(10);
    hk_test::run_on_board([&] {
        for (const Case &c : cases) {
            EXPECT_EQ(src.set_pin(c.pin), c.ok) << int(c.pin);
            EXPECT_EQ(src.pin(), c.pin_after);
        }
    });
}

TEST_F(AdcFixture, RssiPinReadsZeroAndSlotsRunOut)
{
    hk_test::run_on_board([&] {
        adc.init();
        HK_HAL::AnalogSource *rssi = adc.channel(103);
        pins.set_voltage(10, 3.0);
        run_timer_ms(30);
        EXPECT_EQ(rssi->voltage_average(), 0.0f);
        // Starts at 1 because the RSSI channel already holds a slot. Asking for pin 11 again takes
        // a new slot rather than sharing one.
        for (int i = 1; i < ChibiOS::AnalogIn::MAX_SOURCES; i++) {
            EXPECT_NE(adc.channel(11), nullptr);
        }
        EXPECT_EQ(adc.channel(11), nullptr);
        EXPECT_EQ(services.console_text, "Out of analog channels\n");
    });
}

TEST(AnalogSource, SumsAreHalvedAtTheLimit)
{
    ChibiOS::AnalogSource src(10);
    hk_test::run_on_board([&] {
        // A plain mean would be (200 x 100 + 100 x 200) / 300 = 133.3. Halving makes older samples
        // weigh less, so the test checks bounds instead of an exact value.
        for (int i = 0; i < 300; i++) {
            src._add_value(float(i < 200 ? 100 : 200), 0.0f);
        }
        // Still a true mean of what the halving kept, between both levels.
        const float avg = src.read_average();
        EXPECT_GT(avg, 100.0f);
        EXPECT_LT(avg, 200.0f);
        EXPECT_EQ(src.read_latest(), 200.0f);
    });
}

} // namespace

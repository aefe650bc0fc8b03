// The plain buzzer: when it is created, which pattern each change of
// state starts, and the pin levels a pattern gives over time.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "io/notify/Buzzer.hpp"
#include "io/notify/HK_Notify.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

namespace {

using notify_test::FakeNotifyBoard;

// The members are declared in dependency order: notify is built on board and buzzer on notify. The
// fixture does not call init(), so a test that uses buzzer must do so first. Flags and events are
// static and outlive each fixture, hence the reset both before and after a test.
class BuzzerTest : public ::testing::Test {
protected:
    FakeNotifyBoard board;
    HK_Notify notify{board};
    Buzzer buzzer{notify};

    void SetUp() override
    {
        HK_Notify::flags = {};
        HK_Notify::events = 0;
        notify.params().buzzer_types = 1;
        notify.params().buzzer_pin = 55;
        board.now_us = 10000000;
    }
    void TearDown() override
    {
        HK_Notify::flags = {};
        HK_Notify::events = 0;
    }
    // Updates at 50 Hz for ms.
    void run_ms(uint32_t ms)
    {
        // Rounds up to whole 20 ms updates: run_ms(1000) makes 50. The clock moves before each
        // update, so the first one is 20 ms after the call. The board's timer callbacks are not
        // run here.
        for (uint32_t t = 0; t < ms; t += 20) {
            board.now_us += 20000;
            buzzer.update();
        }
    }
};

TEST_F(BuzzerTest, CreatedOnlyWithATypeAndAPin)
{
    // Pin 0 counts as no pin, just like -1, and a type other than 1 can also create the buzzer.
    const struct {
        int8_t types, pin;
        bool ok;
    } cases[] = {{1, 55, true}, {0, 55, false}, {1, -1, false}, {1, 0, false}, {2, 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.types) << " pin " << int(c.pin));
        notify.params().buzzer_types = c.types;
        notify.params().buzzer_pin = c.pin;
        Buzzer b(notify);
        EXPECT_EQ(b.init(), c.ok);
    }
}

TEST_F(BuzzerTest, ArmingSoundsThreeSecondsAtTheOnLevel)
{
    for (int8_t on_level : {1, 0}) {
        SCOPED_TRACE(int(on_level));
        notify.params().buzzer_level = on_level;
        board.pin_writes.clear();
        // The first pass leaves armed set; clearing it before the new buzzer starts makes the
        // arming below a change again.
        HK_Notify::flags = {};
        Buzzer b(notify);
        ASSERT_TRUE(b.init());
        ASSERT_EQ(board.pin_writes.size(), 1U);
        EXPECT_EQ(board.pin_writes[0].level, on_level ? 0 : 1); // starts off

        HK_Notify::flags.armed = 1;
        // The first update comes 20 ms from now and should switch the pin on: at 10,020 ms in the
        // first pass. The 250 updates then cover 5 s, well past the end of the pattern.
        const uint32_t start_ms = board.millis() + 20;
        for (int i = 0; i < 250; i++) {
            board.now_us += 20000;
            b.update();
        }
        // 0xFFFFFFFC: thirty 100 ms steps on, then off.
        ASSERT_EQ(board.pin_writes.size(), 3U);
        // One write from init and two from the pattern: the pin is written only when its level
        // changes, not at each of the 250 updates.
        EXPECT_EQ(board.pin_writes[1].level, on_level ? 1 : 0);
        EXPECT_EQ(board.pin_writes[1].t_ms, start_ms);
        EXPECT_EQ(board.pin_writes[2].level, on_level ? 0 : 1);
        EXPECT_EQ(board.pin_writes[2].t_ms - start_ms, 3000U);
    }
}

TEST_F(BuzzerTest, PatternBitsBecomePinLevels)
{
    ASSERT_TRUE(buzzer.init());
    HK_Notify::flags.vehicle_lost = 1; // 0xA0000000: on, off, on, then off
    // Drops the write made by init, leaving only the four changes of the pattern.
    board.pin_writes.clear();
    const uint32_t start_ms = board.millis() + 20;
    run_ms(1000);
    ASSERT_EQ(board.pin_writes.size(), 4U);
    const uint32_t expected_ms[] = {0, 100, 200, 300};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(board.pin_writes[i].t_ms - start_ms, expected_ms[i]);
        EXPECT_EQ(board.pin_writes[i].level, i % 2 == 0 ? 1 : 0);
    }
}

TEST_F(BuzzerTest, ChoiceOfPattern)
{
    using P = Buzzer;
    // Each change is applied after init, so the buzzer sees it as a transition. Rows that set two
    // flags check which one wins when both change in the same update.
    const struct {
        const char *what;
        std::function<void()> change;
        uint32_t pattern;
    } cases[] = {
        {"gyros calibrated", [] { HK_Notify::flags.gyro_calibrated = 1; }, P::PATTERN_GYROS_DONE},
        {"pre-arm passes", [] { HK_Notify::flags.pre_arm_check = 1; }, P::PATTERN_PREARM_GOOD},
        {"armed over gyros",
         [] {
             HK_Notify::flags.gyro_calibrated = 1;
             HK_Notify::flags.armed = 1;
         },
         P::PATTERN_ARMED},
        {"estimator bad", [] { HK_Notify::flags.ekf_bad = 1; }, P::PATTERN_EKF_BAD},
        {"lost over battery",
         [] {
             HK_Notify::flags.vehicle_lost = 1;
             HK_Notify::flags.failsafe_battery = 1;
         },
         P::PATTERN_LOST},
        {"battery failsafe", [] { HK_Notify::flags.failsafe_battery = 1; }, P::PATTERN_SINGLE},
        {"arming refused", [] { HK_Notify::events = HK_NotifyEvent::ARMING_FAILED; },
         P::PATTERN_SINGLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HK_Notify::flags = {};
        HK_Notify::events = 0;
        // A new buzzer for each row has no earlier pattern whose interval could delay the one
        // under test.
        Buzzer b(notify);
        ASSERT_TRUE(b.init());
        c.change();
        board.now_us += 20000;
        b.update();
        EXPECT_EQ(b.pattern(), c.pattern);
    }
}

TEST_F(BuzzerTest, PatternsWaitTheirIntervalExceptARefusedArming)
{
    ASSERT_TRUE(buzzer.init());
    HK_Notify::flags.armed = 1;
    run_ms(20);
    EXPECT_EQ(buzzer.pattern(), Buzzer::PATTERN_ARMED);

    // A disarm 1 s later waits for the 3.3 s since the arming buzz.
    run_ms(1000);
    HK_Notify::flags.armed = 0;
    // The arming buzz began at 10,020 ms and the clock now reaches 13,220: 3.2 s later, so the
    // pattern is over but the disarm is still held back. The next 200 ms pass the 3.3 s mark.
    run_ms(2200);
    EXPECT_EQ(buzzer.pattern(), 0U); // the armed pattern ended at 3.2 s
    run_ms(200);
    EXPECT_EQ(buzzer.pattern(), Buzzer::PATTERN_SINGLE);

    // A refused arming buzzes at once; pre-arm's tune plays once a boot.
    HK_Notify::events = HK_NotifyEvent::ARMING_FAILED;
    run_ms(20);
    EXPECT_EQ(buzzer.pattern(), Buzzer::PATTERN_SINGLE);
    // Cleared by hand because notify.update(), which ends such events, is not called in this test.
    HK_Notify::events = 0;
    HK_Notify::flags.pre_arm_check = 1;
    // Long enough to outlast the 3.3 s wait after the refusal, yet short enough that the tune is
    // still playing when checked.
    run_ms(3400);
    EXPECT_EQ(buzzer.pattern(), Buzzer::PATTERN_PREARM_GOOD);
    HK_Notify::flags.pre_arm_check = 0;
    run_ms(3400);
    HK_Notify::flags.pre_arm_check = 1;
    run_ms(3400);
    EXPECT_EQ(buzzer.pattern(), 0U);
}

} // namespace

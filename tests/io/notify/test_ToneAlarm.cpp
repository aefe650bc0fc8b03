// The tone alarm: which tune each change of state starts, continuous
// tunes coming back after an interruption, and what the tone generator is
// given over time by the player in the (simulated) 1 kHz timer thread.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "io/notify/HK_Notify.hpp"
#include "io/notify/HK_ToneAlarm.hpp"
#include "tests/io/notify/FakeNotifyBoard.hpp"

namespace {

using notify_test::FakeNotifyBoard;
using T = HK_ToneAlarm;

// Equal temperament: twelve notes double the frequency, and note 46 is 880 Hz. Note 58 is
// therefore 1760 Hz and note 60 about 1975.5 Hz.
double note_hz(int note)
{
    return 880.0 * std::pow(2.0, (note - 46) / 12.0);
}

// Members are built in declaration order, so the board exists before notify takes a reference to
// it, and notify before the alarm does. Keep that order when adding members.
class ToneAlarmTest : public ::testing::Test {
protected:
    FakeNotifyBoard board;
    HK_Notify notify{board};
    HK_ToneAlarm alarm{notify};

    void SetUp() override
    {
        // Flags and events are static and shared by every alarm, so they are reset here and again
        // in TearDown.
        HK_Notify::flags = {};
        HK_Notify::events = 0;
        notify.params().buzzer_types = 1;
        board.now_us = 5000000;
    }
    void TearDown() override
    {
        HK_Notify::flags = {};
        HK_Notify::events = 0;
    }
    // 50 Hz updates with the timer running between them.
    void run_ms(uint32_t ms)
    {
        // Time moves in whole 20 ms steps with the timer first and the update after it, so a
        // request is rounded up: 50 ms would run 60 ms. A tune started by an update is first heard
        // by the timer in the next step.
        for (uint32_t t = 0; t < ms; t += 20) {
            board.run_ms(20);
            alarm.update();
            // Events last for one update, so they are dropped here. The tuning bits are kept
            // because the alarm clears those itself once it has played them.
            HK_Notify::events &= HK_NotifyEvent::TUNING_BITS;
        }
    }
};

TEST_F(ToneAlarmTest, CreatedOnlyWithATypeAndATimer)
{
    notify.params().buzzer_types = 0;
    EXPECT_FALSE(HK_ToneAlarm(notify).init());
    // The type is valid again, so only the missing tone timer can make the second init() fail.
    notify.params().buzzer_types = 1;
    board.has_tone = false;
    EXPECT_FALSE(HK_ToneAlarm(notify).init());
}

TEST_F(ToneAlarmTest, StartUpTuneSaysWhetherACardIsFitted)
{
    // init() alone starts the tune, with no update() needed. The first note tells the two tunes
    // apart: 1760 Hz with a card, about 1975.5 Hz without.
    const struct {
        bool card;
        uint8_t tune;
        int first_note;
    } cases[] = {{true, T::STARTUP, 58}, {false, T::NO_SDCARD, 60}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.card);
        board.card = c.card;
        board.tones.clear();
        HK_ToneAlarm a(notify);
        ASSERT_TRUE(a.init());
        EXPECT_EQ(a.tune_playing(), c.tune);
        // The last entry is compared because starting a tune may first record a silence.
        ASSERT_FALSE(board.tones.empty());
        EXPECT_NEAR(board.tones.back().frequency_hz, note_hz(c.first_note), 0.01);
    }
}

TEST_F(ToneAlarmTest, PlayerRunsInTheTimerWithinAMillisecond)
{
    ASSERT_TRUE(alarm.init());
    // The start-up tune has to be over first, or its notes would mix with the ones being timed.
    run_ms(6000); // the start-up tune ends
    board.tones.clear();
    // At tempo 200 a quarter note lasts 60 s / 200 = 300 ms. It sounds for 7/8 of that, 262.5 ms,
    // and is silent for the remaining 37.5 ms.
    HK_Notify::events = HK_NotifyEvent::USER_MODE_CHANGE; // disarmed: "MFT200L4<B#"
    run_ms(20);
    // 400 ms is longer than the 300 ms note, so the entry that closes its silence is recorded too.
    // That makes four entries: silence, note, silence, end.
    run_ms(400);
    // Each tune starts by silencing the one before.
    ASSERT_GE(board.tones.size(), 4U);
    EXPECT_EQ(board.tones[0].frequency_hz, 0.0f);
    // With the leading silence removed, index 0 is the start of the note, 1 its end and 2 the end
    // of the gap.
    board.tones.erase(board.tones.begin());
    EXPECT_NEAR(board.tones[0].frequency_hz, note_hz(49), 0.01);
    EXPECT_EQ(board.tones[1].frequency_hz, 0.0f);
    const double sound_ms = (board.tones[1].t_us - board.tones[0].t_us) / 1000.0;
    const double silence_ms = (board.tones[2].t_us - board.tones[1].t_us) / 1000.0;
    // The player can only act on a 1 ms tick, so an edge may come late but must not come early.
    // The lower bound is exact and the upper one leaves 1.5 ms.
    EXPECT_GE(sound_ms, 262.5);
    EXPECT_LE(sound_ms, 262.5 + 1.5);
    EXPECT_GE(silence_ms, 37.5);
    EXPECT_LE(silence_ms, 37.5 + 1.5);
}

TEST_F(ToneAlarmTest, TuneForEachChange)
{
    // Each case has a state that holds before the alarm exists and a change made afterwards; only
    // the change may start a tune. Where STARTUP is expected, the change starts nothing and the
    // tune from init() is still the current one. Tuning parameter n plays LOUD_1 + n - 1, so
    // parameter 3 gives LOUD_1 + 2.
    const struct {
        const char *what;
        std::function<void()> before;
        std::function<void()> change;
        uint8_t tune;
    } cases[] = {
        {"arming", [] {}, [] { HK_Notify::flags.armed = 1; }, T::ARMING_WARNING},
        {"disarming", [] { HK_Notify::flags.armed = 1; }, [] { HK_Notify::flags.armed = 0; },
         T::QUIET_NEU},
        {"radio failsafe disarmed", [] {}, [] { HK_Notify::flags.failsafe_radio = 1; },
         T::QUIET_NEG},
        {"radio failsafe armed: nothing", [] { HK_Notify::flags.armed = 1; },
         [] { HK_Notify::flags.failsafe_radio = 1; }, T::STARTUP},
        {"radio back, disarmed", [] { HK_Notify::flags.failsafe_radio = 1; },
         [] { HK_Notify::flags.failsafe_radio = 0; }, T::QUIET_POS},
        {"radio back, armed",
         [] {
             HK_Notify::flags.armed = 1;
             HK_Notify::flags.failsafe_radio = 1;
         },
         [] { HK_Notify::flags.failsafe_radio = 0; }, T::LOUD_POS},
        {"battery failsafe", [] {}, [] { HK_Notify::flags.failsafe_battery = 1; },
         T::LOUD_BATTERY_ALERT_CTS},
        {"pre-arm passes", [] { HK_Notify::flags.pre_arm_check = 0; },
         [] { HK_Notify::flags.pre_arm_check = 1; }, T::QUIET_READY_OR_FINISHED},
        {"vehicle lost", [] {}, [] { HK_Notify::flags.vehicle_lost = 1; },
         T::LOUD_VEHICLE_LOST_CTS},
        {"leak", [] {}, [] { HK_Notify::flags.leak_detected = 1; }, T::LEAK_DETECTED},
        {"estimator failsafe", [] {}, [] { HK_Notify::flags.failsafe_ekf = 1; }, T::EKF_ALERT},
        {"powering off wins", [] {},
         [] {
             // Both flags rise before the same update, so the result shows which one takes
             // precedence.
             HK_Notify::flags.powering_off = 1;
             HK_Notify::flags.armed = 1;
         },
         T::QUIET_SHUTDOWN},
        {"compass calibration", [] {}, [] { HK_Notify::flags.compass_cal_running = 1; },
         T::QUIET_POS},
        {"calibration hides arming", [] { HK_Notify::flags.compass_cal_running = 1; },
         [] { HK_Notify::flags.armed = 1; }, T::QUIET_POS},
        {"calibration saved", [] {}, [] { HK_Notify::events = HK_NotifyEvent::COMPASS_CAL_SAVED; },
         T::QUIET_READY_OR_FINISHED},
        {"arming refused", [] {}, [] { HK_Notify::events = HK_NotifyEvent::ARMING_FAILED; },
         T::QUIET_NEG},
        {"mission complete armed", [] { HK_Notify::flags.armed = 1; },
         [] { HK_Notify::events = HK_NotifyEvent::MISSION_COMPLETE; }, T::LOUD_READY_OR_FINISHED},
        {"tuning parameter 3", [] {},
         [] { HK_Notify::events = 3U << HK_NotifyEvent::TUNING_NEXT_SHIFT; }, T::LOUD_1 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HK_Notify::flags = {};
        // The pre-arm check counts as passed by default, so that it is not a change in the other
        // cases. The pre-arm case clears it in its own before step.
        HK_Notify::flags.pre_arm_check = 1;
        HK_Notify::events = 0;
        c.before();
        HK_ToneAlarm a(notify);
        ASSERT_TRUE(a.init());
        // This update lets the alarm take in the prepared state, so the next one sees only the
        // difference made by change().
        a.update();
        HK_Notify::events = 0;
        c.change();
        a.update();
        EXPECT_EQ(a.tune_playing(), c.tune);
    }
}

TEST_F(ToneAlarmTest, TuningEventsAreClearedOncePlayed)
{
    ASSERT_TRUE(alarm.init());
    // Two events are raised together. The tuning one picks the tune and only its bit is cleared;
    // the waypoint bit stays for whoever owns the events.
    HK_Notify::events = HK_NotifyEvent::TUNING_SAVE | HK_NotifyEvent::WAYPOINT_COMPLETE;
    alarm.update();
    EXPECT_EQ(alarm.tune_playing(), T::TUNING_SAVE);
    EXPECT_EQ(HK_Notify::events, HK_NotifyEvent::WAYPOINT_COMPLETE);
}

TEST_F(ToneAlarmTest, ContinuousTuneComesBackAfterAnInterruption)
{
    ASSERT_TRUE(alarm.init());
    HK_Notify::flags.vehicle_lost = 1;
    run_ms(20);
    EXPECT_EQ(alarm.cont_tune(), T::LOUD_VEHICLE_LOST_CTS);
    // The continuous tune gets a second to play before a mode change interrupts it.
    run_ms(1000);
    HK_Notify::events = HK_NotifyEvent::USER_MODE_CHANGE;
    run_ms(20);
    EXPECT_EQ(alarm.tune_playing(), T::QUIET_NEU);
    // The interrupting tune started at the end of the previous 20 ms step, so it is 1980 ms old
    // after this run and 2040 ms old after the next. The 2 s limit lies between the two checks.
    run_ms(1980);
    EXPECT_EQ(alarm.tune_playing(), T::QUIET_NEU); // not before 2 s
    run_ms(60);
    EXPECT_EQ(alarm.tune_playing(), T::LOUD_VEHICLE_LOST_CTS);
    // Dropping the flag must both forget the continuous tune and silence the generator, hence the
    // last recorded frequency of 0.
    HK_Notify::flags.vehicle_lost = 0;
    run_ms(20);
    EXPECT_EQ(alarm.cont_tune(), T::NONE);
    EXPECT_EQ(board.tones.back().frequency_hz, 0.0f);
}

TEST_F(ToneAlarmTest, DisarmKeepsTheLeakTuneOnly)
{
    for (bool leak : {true, false}) {
        SCOPED_TRACE(leak);
        HK_Notify::flags = {};
        HK_Notify::flags.pre_arm_check = 1;
        HK_ToneAlarm a(notify);
        ASSERT_TRUE(a.init());
        if (leak) {
            HK_Notify::flags.leak_detected = 1;
        } else {
            // This flag stays set through the disarm, so it is the disarm itself that ends the
            // tune and not the condition going away.
            HK_Notify::flags.waiting_for_throw = 1;
        }
        HK_Notify::flags.armed = 1;
        // This update sees the arming and the continuous condition together; the next one sees
        // only the disarm.
        a.update();
        HK_Notify::flags.armed = 0;
        a.update();
        EXPECT_EQ(a.cont_tune(), leak ? T::LEAK_DETECTED : T::NONE);
    }
}

} // namespace

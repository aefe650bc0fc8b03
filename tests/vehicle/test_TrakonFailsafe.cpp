// The vehicle's radio failsafe, main-loop lock-up disarm, arming refusals
// and motor test on the booted board.
#include "tests/scenario/VehicleFixture.hpp"

#include "board_port/Semaphore.hpp"
#include "platform/kernel/HK_Kernel.hpp"

namespace {

using trakon_test::texts;
using trakon_test::TrakonFixture;

class TrakonFailsafe : public TrakonFixture {};

// Armed in Manual, the transmitter falls silent: the failsafe starts
// 500 ms after the last frame and acts FS_TIMEOUT (1.5 s) later.
TEST_F(TrakonFailsafe, RadioSilenceAndLowThrottleSwitchToHoldOnce)
{
    struct Case {
        const char *name;
        uint32_t silence_ms; // 0: throttle pulse below FS_THR_VALUE instead
        bool acts;
    };
    const Case cases[] = {
        {"silent 5 s", 5000, true},
        {"silent 1 s", 1000, false},
        {"throttle 900 us", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        defaults += "ARMING_CHECK 0\n";
        const uint32_t event_ms = 6000;
        uint32_t last_frame_ms = 0;
        uint32_t hold_ms = 0;
        uint8_t hold_reason = 0;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (now >= 4000 && now < 4100 && !t.arming.armed_flag()) {
                (void)t.arming.arm(HK_Arming::Method::MAVLINK);
            }
            if (c.silence_ms != 0) {
                const bool silent = now >= event_ms && now < event_ms + c.silence_ms;
                if (silent && sending) {
                    last_frame_ms = now;
                }
                sending = !silent;
            } else if (now >= event_ms && now < event_ms + 5000) {
                sticks.us[2] = 900;
                last_frame_ms = event_ms;
            } else {
                sticks.us[2] = 1500;
            }
            if (hold_ms == 0 && t.get_mode() == 4) {
                hold_ms = now;
                hold_reason = t.last_mode_reason();
            }
        };
        run(14000000);
        const trakon_test::Text *fs = find_text("Radio Failsafe");
        if (!c.acts) {
            EXPECT_EQ(fs, nullptr);
            EXPECT_EQ(hold_ms, 0u);
            EXPECT_EQ(find_text("Radio Failsafe Cleared"), nullptr);
            continue;
        }
        ASSERT_NE(fs, nullptr);
        EXPECT_EQ(fs->severity, 4);
        EXPECT_EQ(count_text("Radio Failsafe"), 1u) << "acts once";
        if (c.silence_ms != 0) {
            // The last frame reached the loop before the silence began.
            EXPECT_GE(fs->time_ms, last_frame_ms + 2000 - 20);
            EXPECT_LE(fs->time_ms, last_frame_ms + 2040);
        } else {
            // A low throttle fails at the first loop that sees it; it acts
            // at the first pass more than FS_TIMEOUT later (20 ms loops).
            EXPECT_GE(fs->time_ms, event_ms + 1500);
            EXPECT_LE(fs->time_ms, event_ms + 1580);
        }
        EXPECT_EQ(hold_ms, fs->time_ms);
        EXPECT_EQ(hold_reason, 4);
        const trakon_test::Text *cleared = find_text("Radio Failsafe Cleared");
        ASSERT_NE(cleared, nullptr);
        EXPECT_EQ(cleared->severity, 6);
        EXPECT_GT(cleared->time_ms, fs->time_ms);
    }
}

// Switching the radio failsafe off while it is on ends it there and then
// (still silent): a disabled failsafe must not hold its state, the
// notification's failsafe pattern or the next failsafe's start time.
TEST_F(TrakonFailsafe, DisablingTheRadioFailsafeWhileOnClearsIt)
{
    defaults += "ARMING_CHECK 0\n";
    const uint32_t silent_from_ms = 6000, disable_ms = 10000;
    bool flag_at_disable = false, flag_after = true;
    uint32_t disabled_ms = 0;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && now < 4100 && !t.arming.armed_flag()) {
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        sending = now < silent_from_ms; // silent to the end
        if (disabled_ms == 0 && now >= disable_ms) {
            disabled_ms = now;
            flag_at_disable = HK_Notify::flags.failsafe_radio;
            t.g.fs_throttle_enabled.set(0);
        }
        if (disabled_ms != 0 && now >= disabled_ms + 100) {
            flag_after = HK_Notify::flags.failsafe_radio;
        }
    };
    run(12000000);
    const trakon_test::Text *fs = find_text("Radio Failsafe");
    ASSERT_NE(fs, nullptr);
    EXPECT_LT(fs->time_ms, disable_ms);
    EXPECT_TRUE(flag_at_disable);
    const trakon_test::Text *cleared = find_text("Radio Failsafe Cleared");
    ASSERT_NE(cleared, nullptr) << "the failsafe stays on after it was disabled";
    EXPECT_GE(cleared->time_ms, disabled_ms);
    EXPECT_LE(cleared->time_ms, disabled_ms + 40) << "within two radio passes";
    EXPECT_FALSE(flag_after);
}

// A main loop that stalls while armed, holding the logger's, the
// scheduler's and the parameters' locks, is disarmed by the timer thread
// within 200-202 ms of its last tick.
TEST_F(TrakonFailsafe, StalledLoopHoldingLocksIsDisarmedByTheTimerThread)
{
    defaults += "ARMING_CHECK 0\nFS_THR_ENABLE 0\n";
    bool stalled = false;
    uint32_t stall_start_us = 0;
    uint32_t disarmed_us = 0;
    bool soft_armed_after = true;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && now < 4100 && !t.arming.armed_flag()) {
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        if (stalled || now < 5000 || !t.arming.armed_flag()) {
            return;
        }
        stalled = true;
        // The loop ticked just before this call.
        stall_start_us = HK_HAL::micros();
        HK_HAL::Semaphore *param_sem = HK_Param::semaphore();
        ASSERT_NE(param_sem, nullptr);
        param_sem->take_blocking();
        fw->sem.take_blocking();
        for (int i = 0; i < 1000 && t.arming.armed_flag(); i++) {
            chThdSleepMicroseconds(500);
        }
        disarmed_us = HK_HAL::micros();
        soft_armed_after = hal.util->get_soft_armed();
        fw->sem.give();
        param_sem->give();
    };
    run(7000000);
    ASSERT_TRUE(stalled);
    EXPECT_FALSE(v().arming.armed_flag());
    EXPECT_FALSE(soft_armed_after);
    EXPECT_GE(disarmed_us - stall_start_us, 200000u);
    EXPECT_LE(disarmed_us - stall_start_us, 202500u);
    EXPECT_EQ(v().arming.last_disarm_method(), HK_Arming::Method::CPUFAILSAFE);
    // The text follows once the loop runs again.
    EXPECT_NE(find_text("Throttle disarmed"), nullptr);
}

// Refusals: each set-up's first report of the periodic pass, or of the
// arm request.
TEST_F(TrakonFailsafe, ArmingRefusalsSayWhy)
{
    struct Case {
        const char *defaults;
        bool transmitter;
        uint16_t rc6_us, rc7_us, throttle_us;
        const char *text;
        uint8_t severity;
    };
    const Case cases[] = {
        {"", false, 1500, 1500, 1500, "PreArm: Radio failsafe on", 2},
        {"BRD_SAFETY_DEFLT 1\n", true, 1500, 1500, 1500, "PreArm: Hardware safety switch", 2},
        {"INITIAL_MODE 2\nMODE_CH 0\n", true, 1500, 1500, 1500, "PreArm: Mode not armable", 2},
        {"RC6_OPTION 81\n", true, 1900, 1500, 1500, "PreArm: Disarm Switch on", 2},
        {"RC7_OPTION 153\nMODE_CH 0\n", true, 1500, 1900, 1700,
         "Arm: Throttle (RC3) is not neutral", 2},
        {"ARMING_CHECK 0\nRC7_OPTION 153\nMODE_CH 0\n", true, 1500, 1900, 1500,
         "Warning: Arming Checks Disabled", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        defaults += c.defaults;
        sending = c.transmitter;
        sticks.us[5] = c.rc6_us;
        sticks.us[6] = 1500;
        each_loop = [&](Trakon &) {
            // The aux switch moves after start-up, as a pilot's would.
            if (HK_HAL::millis() >= 4000) {
                sticks.us[6] = c.rc7_us;
                sticks.us[2] = c.throttle_us;
            }
        };
        // A failure new since the last pass is reported within 4 s.
        run(9000000);
        const trakon_test::Text *t = find_text(c.text);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->severity, c.severity);
    }
}

// The motor test: one run and the commands it refuses, none of which
// changes an output or a parameter.
TEST_F(TrakonFailsafe, MotorTestRunsItsTimeAndRefusesBadCommands)
{
    defaults += "ARMING_CHECK 0\n";
    struct Refusal {
        uint8_t order, type;
        int16_t value;
        const char *text;
    };
    const Refusal refusals[] = {
        {5, 1, 1500, "Motor Test: invalid motor (5)"},
        {1, 3, 50, "Motor Test: invalid throttle type: 3"},
        {1, 1, 2300, "Motor Test: pwm (2300) too high"},
        {1, 1, 700, "Motor Test: pwm (700) too low"},
        {1, 0, 101, "Motor Test: percentage (101) too high"},
    };
    std::vector<std::string> link_texts;
    const Trakon::TextSink sink = [](void *ctx, uint8_t, const char *text) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(text);
    };
    uint32_t start_ms = 0;
    uint32_t end_ms = 0;
    uint8_t results_ok = 0;
    bool armed_refused = false;
    std::vector<uint16_t> pulses_during;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && now < 4020) {
            for (const Refusal &r : refusals) {
                link_texts.clear();
                results_ok += t.mavlink_motor_test_start(sink, &link_texts,
                                                         HK_MotorsUGV::motor_test_order(r.order),
                                                         r.type, r.value, 3.0f) == 0
                                  ? 1
                                  : 0;
                EXPECT_EQ(link_texts.size(), 1u) << r.text;
                if (!link_texts.empty()) {
                    EXPECT_EQ(link_texts[0], r.text);
                }
            }
            EXPECT_FALSE(t.arming.armed_flag());
            EXPECT_EQ(t.g.fs_throttle_enabled.get(), 1);
        }
        if (now >= 5000 && start_ms == 0) {
            ASSERT_EQ(t.mavlink_motor_test_start(sink, &link_texts,
                                                 HK_MotorsUGV::MOTOR_TEST_THROTTLE, 1, 1700, 3.0f),
                      0);
            start_ms = now;
            EXPECT_EQ(t.arming.last_arm_method(), HK_Arming::Method::MOTORTEST);
        }
        if (start_ms != 0 && end_ms == 0) {
            if (t.motor_test_running()) {
                pulses_during.push_back(hal.rcout->read(2));
                // Failsafes keep working: nothing was switched off.
                EXPECT_EQ(t.g.fs_throttle_enabled.get(), 1);
            } else {
                end_ms = now;
            }
        }
        if (now >= 10000 && now < 10020 && !armed_refused) {
            armed_refused = true;
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
            link_texts.clear();
            EXPECT_EQ(t.mavlink_motor_test_start(sink, &link_texts,
                                                 HK_MotorsUGV::MOTOR_TEST_THROTTLE, 1, 1700, 3.0f),
                      4);
            ASSERT_EQ(link_texts.size(), 1u);
            EXPECT_EQ(link_texts[0], "Motor Test: vehicle armed");
        }
    };
    run(11000000);
    EXPECT_EQ(results_ok, 0);
    ASSERT_NE(start_ms, 0u);
    // 3 s, give or take one 20 ms loop.
    EXPECT_GE(end_ms - start_ms, 2980u);
    EXPECT_LE(end_ms - start_ms, 3040u);
    ASSERT_GT(pulses_during.size(), 100u);
    // The first loop's pulse may still be the one before the test.
    for (size_t i = 2; i < pulses_during.size(); i++) {
        EXPECT_EQ(pulses_during[i], 1700) << i;
    }
    EXPECT_TRUE(armed_refused);
}

} // namespace

namespace {

using trakon_test::TrakonFixture;

class TrakonGcsFailsafe : public TrakonFixture {};

// The ground-station failsafe counts from the own ground station's last
// heartbeat; a timeout beyond 32 bits of milliseconds must not wrap into a
// short one.
TEST_F(TrakonGcsFailsafe, TimeoutFromTheLastHeartbeatWithoutWrapping)
{
    struct Case {
        const char *timeout_s;
        bool acts;
    };
    const Case cases[] = {{"1", true}, {"4294967.5", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timeout_s);
        TearDown();
        SetUp();
        defaults += std::string("FS_GCS_ENABLE 1\nFS_GCS_TIMEOUT ") + c.timeout_s + "\n";
        bool noted = false;
        each_loop = [&](Trakon &t) {
            if (!noted && HK_HAL::millis() >= 4000) {
                noted = true;
                t.gcs_front.note_gcs_heartbeat(HK_HAL::millis());
            }
        };
        run(8000000);
        const trakon_test::Text *fs = find_text("GCS Failsafe");
        // Named after the failsafe that is on, not after the check that
        // happened to run next (the radio's, every loop).
        EXPECT_EQ(find_text("Radio Failsafe"), nullptr);
        if (!c.acts) {
            EXPECT_EQ(fs, nullptr);
            continue;
        }
        ASSERT_NE(fs, nullptr);
        // 1 s without a heartbeat, then FS_TIMEOUT (1.5 s); the check runs
        // at 10 Hz.
        EXPECT_GE(fs->time_ms, 4000u + 1000 + 1500);
        EXPECT_LE(fs->time_ms, 4000u + 1000 + 1500 + 200);
    }
}

} // namespace

namespace {

// An autopilot mode for the test: it drives at a fixed throttle, as a
// navigation mode pushing against an obstacle would.
class PushingMode : public Mode {
public:
    using Mode::Mode;
    Number mode_number() const override { return Number::GUIDED; }
    const char *name4() const override { return "TEST"; }
    void update() override { output_throttle(40.0f); }
    bool is_autopilot_mode() const override { return true; }
    bool requires_position() const override { return false; }
    bool requires_velocity() const override { return false; }
};

class TrakonCrash : public trakon_test::TrakonFixture {};

// Stuck (no ground speed, no turn) at 40 % throttle in an autopilot mode
// for 2 s of 10 Hz checks: Hold, and with FS_CRASH_CHECK 2 a disarm.
TEST_F(TrakonCrash, StuckInAnAutopilotModeGoesToHold)
{
    struct Case {
        int crash_check;
        bool disarms;
    };
    const Case cases[] = {{1, false}, {2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.crash_check);
        TearDown();
        SetUp();
        defaults +=
            "ARMING_CHECK 0\nMODE_CH 0\nFS_CRASH_CHECK " + std::to_string(c.crash_check) + "\n";
        std::unique_ptr<PushingMode> mode;
        uint32_t entered_ms = 0;
        uint32_t hold_ms = 0;
        uint8_t hold_reason = 0;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (!mode) {
                mode.reset(new PushingMode(t));
            }
            if (now >= 4000 && entered_ms == 0) {
                ASSERT_TRUE(t.arming.arm(HK_Arming::Method::MAVLINK));
                ASSERT_TRUE(t.set_mode(*mode, ModeReason::GCS_COMMAND));
                entered_ms = now;
            }
            if (entered_ms != 0 && hold_ms == 0 && t.get_mode() == 4) {
                hold_ms = now;
                hold_reason = t.last_mode_reason();
            }
        };
        run(8000000);
        const trakon_test::Text *crash = find_text("Crash: Going to HOLD");
        ASSERT_NE(crash, nullptr);
        EXPECT_EQ(crash->severity, 0);
        EXPECT_EQ(hold_reason, 19);
        // The throttle reaches 40 % within the first loops (the 100 %/s
        // slew takes 0.4 s); then 20 checks of 100 ms.
        EXPECT_GE(hold_ms, entered_ms + 2000);
        EXPECT_LE(hold_ms, entered_ms + 2000 + 400 + 200);
        EXPECT_EQ(v().arming.armed_flag(), !c.disarms);
        if (c.disarms) {
            EXPECT_EQ(v().arming.last_disarm_method(), HK_Arming::Method::CRASH);
        }
        // Hold is no autopilot mode: the check rests and says nothing more.
        EXPECT_EQ(count_text("Crash: Going to HOLD"), 1u);
        v().set_mode(v().mode_hold, ModeReason::GCS_COMMAND);
    }
}

class TrakonCruise : public trakon_test::TrakonFixture {};

// Cruise learning on aux switch 50 while driving steadily: the filtered
// throttle and speed of 2 s become CRUISE_THROTTLE and CRUISE_SPEED; a
// throttle below 10 % fails and changes neither.
TEST_F(TrakonCruise, SwitchLearnsTheCruisePointOrFailsBelowTenPercent)
{
    struct Case {
        uint16_t throttle_us;
        bool learns;
    };
    const Case cases[] = {{1800, true}, {1560, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.throttle_us);
        TearDown();
        SetUp();
        defaults += "ARMING_CHECK 0\nRC9_OPTION 50\nMODE1 0\n";
        sticks.us[8] = 1100;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (now >= 4000 && now < 4100 && !t.arming.armed_flag()) {
                (void)t.arming.arm(HK_Arming::Method::MAVLINK);
            }
            // A steady 2.5 m/s from the speed measurement.
            VT_AttitudeControl::Inputs in;
            in.have_velocity = true;
            in.vel_north_m_s = 2.5f;
            t.control.set_inputs(in);
            if (now >= 5000) {
                sticks.us[2] = c.throttle_us;
            }
            if (now >= 7000) {
                sticks.us[8] = 1900;
            }
        };
        run(11000000);
        EXPECT_NE(find_text("Cruise Learning started"), nullptr);
        // Manual's throttle with the 30 µs dead zone: (pulse-1530)/370.
        const float throttle_pct = 100.0f * (float(c.throttle_us) - 1530.0f) / 370.0f;
        char learned[64];
        snprintf(learned, sizeof(learned), "Cruise Learned: Thr:%d Speed:%3.1f", int(throttle_pct),
                 2.5);
        if (c.learns) {
            EXPECT_NE(find_text(learned), nullptr) << learned;
            EXPECT_EQ(v().g.throttle_cruise.get(), int(throttle_pct));
            EXPECT_NEAR(v().g.speed_cruise.get(), 2.5f, 1e-3f);
        } else {
            EXPECT_NE(find_text("Cruise Learning failed"), nullptr);
            EXPECT_EQ(v().g.throttle_cruise.get(), 50);
            EXPECT_EQ(v().g.speed_cruise.get(), 2.0f);
        }
    }
}

} // namespace

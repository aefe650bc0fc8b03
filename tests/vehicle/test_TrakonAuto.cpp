// The Auto mode on the booted vehicle without a position estimate: entry
// rules, the mission's start waiting for an origin, the command callbacks
// the sequencer calls (timed conditions, delays, speed, unknown commands,
// the absent fence), the end-of-mission behaviours, the start trigger on
// a real pad and the arming checks that depend on the mission. The
// heading test and the LOITER_TURNS fields are checked as plain functions
// against values worked out by hand.
#include "tests/scenario/VehicleFixture.hpp"

#include "core/notify/HK_NotifyState.hpp"
#include "platform/stm32/host/PadHardware.hpp"

#include <cmath>

namespace {

using trakon_test::texts;
using trakon_test::TrakonFixture;

using Cmd = HK_Mission::Mission_Command;

class TrakonAuto : public TrakonFixture {
protected:
    static constexpr const char *NO_CHECKS = "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\n";

    static Cmd waypoint(int32_t north_1e7)
    {
        Cmd c;
        c.id = 16;
        c.location =
            Location(-353632610 + north_1e7, 1491652300, 1000, Location::AltFrame::ABOVE_HOME);
        return c;
    }
    // Home and two waypoints: a mission Auto accepts.
    static void store_short_mission(Trakon &t)
    {
        for (int32_t north : {0, 100, 200}) {
            Cmd c = waypoint(north);
            ASSERT_TRUE(t.missions.mission.add_cmd(c));
        }
    }
    static Cmd command(uint16_t id, uint16_t index = 1)
    {
        Cmd c;
        c.id = id;
        c.index = index;
        return c;
    }
    static const trakon_test::Text *find_text_after(const std::string &t, uint32_t after_ms)
    {
        for (const trakon_test::Text &x : texts()) {
            if (x.text == t && x.time_ms >= after_ms) {
                return &x;
            }
        }
        return nullptr;
    }
};

// ---------------------------------------------------------------- pure rules

TEST(ModeAutoRules, HeadingReachedComparesTheWrappedDifference)
{
    // Desired and yaw in centidegrees; reached within 5 degrees either way
    // across north and after a relative target wrapped negative.
    struct Case {
        float desired_cd, yaw_cd;
        bool reached;
    };
    const Case cases[] = {
        {9000.0f, 9000.0f, true},    {9000.0f, 8501.0f, true},    {9000.0f, 8499.0f, false},
        {9000.0f, 9499.0f, true},    {9000.0f, 9501.0f, false},   {-9000.0f, 27000.0f, true},
        {-9000.0f, 26700.0f, true},  {-9000.0f, 9000.0f, false},  {200.0f, 35800.0f, true},
        {35800.0f, 200.0f, true},    {-17900.0f, 17900.0f, true}, {0.0f, 18000.0f, false},
        {17999.0f, -17999.0f, true}, {300.0f, -300.0f, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ModeAuto::heading_reached(c.desired_cd, c.yaw_cd), c.reached)
            << c.desired_cd << " against " << c.yaw_cd;
    }
}

TEST(ModeAutoRules, LoiterTurnsFieldsUnpackRadiusAndTurns)
{
    // p1: low byte turns, high byte radius; bit 0 radius in 10 m, bit 1
    // turns in 1/256 turn (as the store packs 1000 m and half a turn).
    struct Case {
        uint16_t p1;
        uint8_t bits;
        float radius_m, turns;
    };
    const Case cases[] = {
        {uint16_t(2 | 20 << 8), 0, 20.0f, 2.0f},
        {uint16_t(128 | 100 << 8), 3, 1000.0f, 0.5f},
        {uint16_t(255 | 255 << 8), 1, 2550.0f, 255.0f},
        {uint16_t(64 | 5 << 8), 2, 5.0f, 0.25f},
        {0, 0, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(ModeAuto::loiter_turns_radius_m(c.p1, c.bits), c.radius_m) << c.p1;
        EXPECT_FLOAT_EQ(ModeAuto::loiter_turns_count(c.p1, c.bits), c.turns) << c.p1;
    }
}

// ---------------------------------------------------------------- entry

TEST_F(TrakonAuto, HomeAloneIsRefusedAndAMissionWaitsForAnOrigin)
{
    defaults += NO_CHECKS;
    bool refused_home_only = false;
    bool entered = false;
    bool pending_later = false;
    HK_Mission::mission_state state_later = HK_Mission::MISSION_RUNNING;
    float throttle_later = 1.0f;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        HK_Mission &m = t.missions.mission;
        if (now >= 3000 && now < 3020) {
            Cmd home = waypoint(0);
            ASSERT_TRUE(m.add_cmd(home));
            refused_home_only = !t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND);
        }
        if (now >= 3100 && now < 3120) {
            for (int32_t north : {100, 200}) {
                Cmd c = waypoint(north);
                ASSERT_TRUE(m.add_cmd(c));
            }
            entered = t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND);
        }
        if (now >= 3200 && now < 3300 && !t.arming.armed_flag()) {
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        if (now >= 5900 && now < 5920) {
            pending_later = t.mode_auto.start_pending();
            state_later = m.state();
            throttle_later = t.motors.get_throttle();
        }
    };
    run(6000000);
    EXPECT_TRUE(refused_home_only);
    const trakon_test::Text *no_mission = find_text("No Mission. Can't set AUTO.");
    ASSERT_NE(no_mission, nullptr);
    EXPECT_EQ(no_mission->severity, 5);
    EXPECT_TRUE(entered);
    EXPECT_EQ(v().get_mode(), uint8_t(Mode::Number::AUTO));
    // No estimate, so no origin: the mission never started and the
    // vehicle was held.
    EXPECT_TRUE(pending_later);
    EXPECT_EQ(state_later, HK_Mission::MISSION_STOPPED);
    EXPECT_EQ(throttle_later, 0.0f);
    EXPECT_EQ(find_text("Mission: 1 WP"), nullptr);
}

TEST_F(TrakonAuto, ClearedMissionStopsTheModeAndFailsArming)
{
    defaults += "FS_EKF_ACTION 0\nFS_THR_ENABLE 0\n";
    bool cleared = false;
    ModeAuto::SubMode after = ModeAuto::SubMode::WP;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 3000 && now < 3020) {
            store_short_mission(t);
            ASSERT_TRUE(t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND));
            // A heading command puts the mode in a driving sub-mode; then
            // the mission is emptied while disarmed.
            Cmd yaw = command(213);
            yaw.set_f32(0, 90.0f);
            yaw.set_f32(4, 1.0f);
            ASSERT_TRUE(t.mode_auto.start_command(yaw));
            ASSERT_EQ(t.mode_auto.submode(), ModeAuto::SubMode::HEADING_AND_SPEED);
        }
        if (now >= 3100 && now < 3120) {
            cleared = t.missions.mission.clear();
        }
        if (now >= 3200 && now < 3220) {
            after = t.mode_auto.submode();
            texts().clear();
            (void)t.arming.pre_arm_checks(true);
        }
    };
    run(3300000);
    EXPECT_TRUE(cleared);
    EXPECT_EQ(after, ModeAuto::SubMode::STOP);
    EXPECT_NE(find_text("PreArm: Mode requires mission"), nullptr);
}

TEST_F(TrakonAuto, RallyItemCheckNeedsAPosition)
{
    defaults += "ARMING_MIS_ITEMS 32\n";
    bool checked = false;
    each_loop = [&](Trakon &t) {
        if (checked || HK_HAL::millis() < 3000) {
            return;
        }
        checked = true;
        texts().clear();
        EXPECT_FALSE(t.arming.pre_arm_checks(true));
    };
    run(3100000);
    ASSERT_TRUE(checked);
    EXPECT_NE(find_text("PreArm: Can't check rally without position"), nullptr);
    EXPECT_EQ(find_text("PreArm: No rally library present"), nullptr);
}

// ---------------------------------------------------------------- commands

TEST_F(TrakonAuto, TimedCommandsHoldForTheirTime)
{
    defaults += NO_CHECKS;
    // CONDITION_DELAY (seconds as a float at offset 0) and NAV_DELAY
    // (seconds, or a UTC time of day when not positive): each finishes on
    // the first verify more than its time after its start.
    struct Case {
        uint16_t id;
        float seconds;
        const char *text; // null: none
    };
    const Case cases[] = {
        {112, 1.5f, nullptr},
        {93, 2.0f, "Delaying 2 sec"},
        {112, 0.25f, nullptr},
    };
    size_t next = 0;
    uint32_t started_ms = 0;
    bool running = false;
    uint32_t done_after_ms[3] = {};
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 3000 && now < 3020) {
            store_short_mission(t);
            ASSERT_TRUE(t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND));
        }
        if (now < 3100 || next >= 3) {
            return;
        }
        Cmd c = command(cases[next].id);
        c.set_f32(0, cases[next].seconds);
        if (!running) {
            ASSERT_TRUE(t.mode_auto.start_command(c));
            started_ms = now;
            running = true;
            return;
        }
        if (t.mode_auto.verify_command(c)) {
            done_after_ms[next] = now - started_ms;
            running = false;
            next++;
        }
    };
    run(12000000);
    ASSERT_EQ(next, 3u);
    for (size_t i = 0; i < 3; i++) {
        const uint32_t want = uint32_t(cases[i].seconds * 1000.0f);
        // Verified once per loop (20 ms): done within one loop past the time.
        EXPECT_GT(done_after_ms[i], want) << i;
        EXPECT_LE(done_after_ms[i], want + 20) << i;
        if (cases[i].text != nullptr) {
            const trakon_test::Text *t = find_text(cases[i].text);
            ASSERT_NE(t, nullptr) << cases[i].text;
            EXPECT_EQ(t->severity, 6);
        }
    }
}

TEST_F(TrakonAuto, DoCommandsAndUnknownCommands)
{
    defaults += NO_CHECKS;
    struct Case {
        uint16_t id;
        bool started;     // start_command's answer
        const char *text; // expected text after the start or verify, or null
        uint8_t severity;
    };
    const Case cases[] = {
        // A speed change reports the new speed.
        {178, true, "speed: 3.0 m/s", 6},
        // The fence switched on, said at information severity.
        {207, true, "Fence Enabled", 6},
        // A command Auto does not carry out is skipped at its verify.
        {205, false, "Skipping invalid cmd #205", 4},
        {194, true, nullptr, 0},
    };
    bool done = false;
    bool started[4] = {};
    bool verified[4] = {};
    bool reversed_after = false;
    bool fence_after = false;
    bool fence_off_started = false;
    bool fence_off_after = true;
    float speed_after = 0.0f;
    uint32_t reached_before = 0;
    uint32_t reached_after = 0;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 3000 && now < 3020) {
            store_short_mission(t);
            ASSERT_TRUE(t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND));
        }
        if (done || now < 3100) {
            return;
        }
        done = true;
        texts().clear();
        reached_before = t.mission_item_reached_count();
        for (size_t i = 0; i < 4; i++) {
            Cmd c = command(cases[i].id, uint16_t(i + 1));
            if (cases[i].id == 178) {
                c.set_f32(1, 3.0f);
            }
            if (cases[i].id == 194 || cases[i].id == 207) {
                c.p1 = 1;
            }
            started[i] = t.mode_auto.start_command(c);
            verified[i] = t.mode_auto.verify_command(c);
        }
        reached_after = t.mission_item_reached_count();
        reversed_after = t.wp_nav.get_reversed();
        fence_after = t.fence.enabled();
        // p1 0 switches it off again.
        Cmd off = command(207, 5);
        fence_off_started = t.mode_auto.start_command(off);
        fence_off_after = t.fence.enabled();
        speed_after = t.wp_nav.get_speed_max();
    };
    run(3200000);
    ASSERT_TRUE(done);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(started[i], cases[i].started) << cases[i].id;
        EXPECT_TRUE(verified[i]) << cases[i].id << " finishes at once";
        if (cases[i].text != nullptr) {
            const trakon_test::Text *t = find_text(cases[i].text);
            ASSERT_NE(t, nullptr) << cases[i].text;
            EXPECT_EQ(t->severity, cases[i].severity) << cases[i].text;
        }
    }
    EXPECT_TRUE(fence_after);
    EXPECT_TRUE(fence_off_started);
    EXPECT_FALSE(fence_off_after);
    const trakon_test::Text *off_text = find_text("Fence Disabled");
    ASSERT_NE(off_text, nullptr);
    EXPECT_EQ(off_text->severity, 6);
    EXPECT_EQ(reached_after - reached_before, 4u) << "each finished item is reported reached";
    EXPECT_TRUE(reversed_after);
    EXPECT_FLOAT_EQ(speed_after, 3.0f);
}

TEST_F(TrakonAuto, MissionEndFollowsTheDoneBehaviour)
{
    // MIS_DONE_BEHAVE: 0 holds in Auto; 1 loiters, refused here without a
    // position, so it holds too; 2 Acro and 3 Manual with reason 8.
    struct Case {
        int8_t behave;
        Mode::Number mode;
        bool stopped_in_auto;
    };
    const Case cases[] = {
        {0, Mode::Number::AUTO, true},
        {1, Mode::Number::AUTO, true},
        {2, Mode::Number::ACRO, false},
        {3, Mode::Number::MANUAL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.behave));
        TearDown();
        SetUp();
        defaults += NO_CHECKS;
        defaults += "MIS_DONE_BEHAVE " + std::to_string(c.behave) + "\n";
        bool done = false;
        uint32_t events = 0;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (now >= 3000 && now < 3020) {
                store_short_mission(t);
                ASSERT_TRUE(t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND));
            }
            if (!done && now >= 3100) {
                done = true;
                texts().clear();
                t.mode_auto.exit_mission();
                events = HK_NotifyState::events;
            }
        };
        run(3200000);
        ASSERT_TRUE(done);
        const trakon_test::Text *complete = find_text("Mission Complete");
        ASSERT_NE(complete, nullptr);
        EXPECT_EQ(complete->severity, 5);
        EXPECT_NE(events & HK_NotifyEvent::MISSION_COMPLETE, 0u);
        EXPECT_EQ(v().get_mode(), uint8_t(c.mode));
        if (c.stopped_in_auto) {
            EXPECT_EQ(v().mode_auto.submode(), ModeAuto::SubMode::STOP);
        } else {
            EXPECT_EQ(v().last_mode_reason(), uint8_t(ModeReason::MISSION_END));
        }
    }
}

// ---------------------------------------------------------------- trigger

TEST_F(TrakonAuto, TriggerPinStartsAndStopsTheMode)
{
    // GPIO 58 is the board's free pad PA0, usable whatever the outputs.
    const stm32::ioline_t PAD = stm32::PAL_LINE(stm32::PORT_A, 0);
    defaults += NO_CHECKS;
    defaults += "AUTO_TRIGGER_PIN 58\n";
    struct Step {
        uint32_t at_ms;
        int level; // -1: released (the pull-up reads high)
        bool triggered;
    };
    const Step steps[] = {
        {3100, -1, false}, {3200, -1, false}, {3300, 0, true},
        {3400, 0, true},   {3500, -1, false}, {3600, 0, true},
    };
    size_t next = 0;
    bool got[6] = {};
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 3000 && now < 3020) {
            store_short_mission(t);
            ASSERT_TRUE(t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND));
        }
        if (next >= 6 || now < steps[next].at_ms) {
            return;
        }
        if (steps[next].level < 0) {
            stm32::PadHardware::release_input(PAD);
        } else {
            stm32::PadHardware::drive_input(PAD, uint8_t(steps[next].level));
        }
        got[next] = t.mode_auto.check_trigger();
        next++;
    };
    run(3700000);
    ASSERT_EQ(next, 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(got[i], steps[i].triggered) << steps[i].at_ms;
    }
    EXPECT_EQ(count_text("Triggered AUTO with pin"), 2u);
    EXPECT_EQ(count_text("AUTO triggered off"), 1u);
    const trakon_test::Text *on = find_text("Triggered AUTO with pin");
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->severity, 4);
}

TEST_F(TrakonAuto, KickstartComparesTheForwardAcceleration)
{
    // The board has no accelerometer chip: the forward acceleration reads
    // 0 m/s². A threshold of 2 m/s² is never met; one of -0.5 m/s² is met
    // at once and reported with the acceleration.
    struct Case {
        const char *kick;
        bool triggered;
    };
    const Case cases[] = {{"2", false}, {"-0.5", true}, {"0", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kick);
        TearDown();
        SetUp();
        defaults += NO_CHECKS;
        defaults += std::string("AUTO_KICKSTART ") + c.kick + "\n";
        bool got = !c.triggered;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (now >= 3000 && now < 3020) {
                store_short_mission(t);
                ASSERT_TRUE(t.set_mode(Mode::Number::AUTO, ModeReason::GCS_COMMAND));
                got = t.mode_auto.check_trigger();
            }
        };
        run(3100000);
        EXPECT_EQ(got, c.triggered);
        const bool texted = find_text("Triggered AUTO xaccel=0.0") != nullptr;
        EXPECT_EQ(texted, std::string(c.kick) == "-0.5");
    }
}

} // namespace

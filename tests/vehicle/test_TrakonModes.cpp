// The vehicle's mode change, mode switch, stick arming, pilot input and
// Manual/Hold outputs on the booted board.
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>

namespace {

using trakon_test::texts;
using trakon_test::TrakonFixture;

class TrakonModes : public TrakonFixture {};

TEST_F(TrakonModes, ModeSwitchPositionsSelectTheirModesAfterTheDebounce)
{
    defaults += "MODE1 0\nMODE2 1\nMODE3 3\nMODE4 4\nMODE5 7\nMODE6 0\nFS_THR_ENABLE 0\n";
    // Channel 8 pulses in the six bands of a six-position switch
    // (boundaries 1230, 1360, 1490, 1620, 1749 µs), one second each from
    // 5 s on, then back to the current band, and a 150 ms blip.
    struct Step {
        uint32_t at_ms;
        uint16_t pulse_us;
        int expected_mode; // -1: no change expected
    };
    const Step steps[] = {
        {5000, 1295, 1}, {6000, 1425, 3},   {7000, 1555, 4},   {8000, 1685, 7},
        {9000, 1815, 0}, {10000, 1165, -1}, {11000, 1425, -1}, {11150, 1165, -1},
    };
    struct Change {
        uint32_t at_ms;
        uint8_t mode;
        uint8_t reason;
    };
    std::vector<Change> changes;
    uint8_t last_mode = 255;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        for (const Step &s : steps) {
            if (now >= s.at_ms) {
                sticks.us[7] = s.pulse_us;
            }
        }
        if (t.get_mode() != last_mode) {
            last_mode = t.get_mode();
            changes.push_back({now, last_mode, t.last_mode_reason()});
        }
    };
    run(13000000);
    // Start-up's INITIAL_MODE (Manual, reason 26), then one change per move.
    ASSERT_GE(changes.size(), 1u);
    EXPECT_EQ(changes[0].mode, 0);
    EXPECT_EQ(changes[0].reason, 26);
    ASSERT_EQ(changes.size(), 6u);
    for (size_t i = 0; i < 5; i++) {
        const Change &c = changes[i + 1];
        EXPECT_EQ(int(c.mode), steps[i].expected_mode) << i;
        EXPECT_EQ(c.reason, 1) << i;
        // The 7 Hz switch task runs every 7 or 8 loops of 20 ms: it first
        // sees the move within one period, and the 200 ms debounce ends
        // at its second read after that (280-480 ms after the move).
        EXPECT_GE(c.at_ms, steps[i].at_ms + 280) << i;
        EXPECT_LE(c.at_ms, steps[i].at_ms + 480) << i;
    }
}

TEST_F(TrakonModes, GroundStationChangesHonourTheBlockExceptHold)
{
    defaults += "FLTMODE_GCSBLOCK 4095\nFS_THR_ENABLE 0\nMODE_CH 0\n";
    struct Case {
        uint8_t mode;
        bool accepted;
        const char *text; // null: none
    };
    const Case cases[] = {
        {1, false, "Mode change to ACRO denied, GCS entry disabled (FLTMODE_GCSBLOCK)"},
        {7, false, "Mode change to SMPL denied, GCS entry disabled (FLTMODE_GCSBLOCK)"},
        {4, true, nullptr},
        // Unbuilt autopilot modes refuse their entry.
        {11, false, "Mode change to RTL denied, GCS entry disabled (FLTMODE_GCSBLOCK)"},
    };
    bool done = false;
    std::vector<bool> results;
    each_loop = [&](Trakon &t) {
        if (done || HK_HAL::millis() < 4000) {
            return;
        }
        done = true;
        for (const Case &c : cases) {
            texts().clear();
            results.push_back(t.set_mode(c.mode, ModeReason::GCS_COMMAND));
            if (c.text != nullptr) {
                EXPECT_EQ(trakon_test::TrakonFixture::count_text(c.text), 1u) << int(c.mode);
                const trakon_test::Text *x = trakon_test::TrakonFixture::find_text(c.text);
                if (x != nullptr) {
                    EXPECT_EQ(x->severity, 5);
                }
            } else {
                EXPECT_TRUE(texts().empty()) << int(c.mode);
            }
        }
        // Without the block the unbuilt mode's entry refuses.
        t.flight_mode_GCS_block.set(0);
        texts().clear();
        EXPECT_FALSE(t.set_mode(uint8_t(10), ModeReason::GCS_COMMAND));
        EXPECT_EQ(trakon_test::TrakonFixture::count_text("Flight mode change failed"), 1u);
        EXPECT_EQ(t.get_mode(), 4) << "a refused change keeps the mode";
        // Re-selecting the current mode succeeds without a text.
        texts().clear();
        EXPECT_TRUE(t.set_mode(uint8_t(4), ModeReason::GCS_COMMAND));
        EXPECT_TRUE(texts().empty());
    };
    run(5000000);
    ASSERT_TRUE(done);
    for (size_t i = 0; i < results.size(); i++) {
        EXPECT_EQ(results[i], cases[i].accepted) << i;
    }
}

TEST_F(TrakonModes, InitialModeNamingNoModeStaysInitialisingSilently)
{
    defaults += "INITIAL_MODE 2\nMODE_CH 0\nFS_THR_ENABLE 0\n";
    run(4000000);
    EXPECT_EQ(v().get_mode(), 16);
    for (const trakon_test::Text &t : texts()) {
        EXPECT_EQ(t.text.find("No such mode"), std::string::npos) << t.text;
        EXPECT_EQ(t.text.find("Flight mode"), std::string::npos) << t.text;
    }
}

// Steering stick right for 2 s arms, left for 2 s disarms; releasing early
// starts the count again.
TEST_F(TrakonModes, SteeringStickArmsAfterTwoSecondsAndDisarms)
{
    struct Phase {
        uint32_t from_ms;
        uint16_t steer_us;
    };
    // 5.0-6.5 s right (released early), 8.0-11.0 s right, 13.0-16.0 s left.
    const Phase phases[] = {{5000, 1900},  {6500, 1500},  {8000, 1900},
                            {11000, 1500}, {13000, 1100}, {16000, 1500}};
    uint32_t armed_ms = 0;
    uint32_t disarmed_ms = 0;
    bool armed_before_8s = false;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        for (const Phase &p : phases) {
            if (now >= p.from_ms) {
                sticks.us[0] = p.steer_us;
            }
        }
        const bool armed = t.arming.armed_flag();
        if (armed && now < 8000) {
            armed_before_8s = true;
        }
        if (armed && armed_ms == 0) {
            armed_ms = now;
        }
        if (!armed && armed_ms != 0 && disarmed_ms == 0) {
            disarmed_ms = now;
        }
    };
    run(17000000);
    EXPECT_FALSE(armed_before_8s) << "1.5 s of stick does not arm";
    // The stick's input crosses 4000 at once (1900 µs is 4500); the radio
    // task runs every 20 ms loop.
    EXPECT_GE(armed_ms, 10000u);
    EXPECT_LE(armed_ms, 10100u);
    EXPECT_GE(disarmed_ms, 15000u);
    EXPECT_LE(disarmed_ms, 15100u);
    const trakon_test::Text *armed_text = find_text("Throttle armed");
    ASSERT_NE(armed_text, nullptr);
    EXPECT_EQ(armed_text->severity, 6);
    EXPECT_NE(find_text("Throttle disarmed"), nullptr);
    EXPECT_EQ(v().arming.last_arm_method(), HK_Arming::Method::RUDDER);
}

// Manual passes the sticks to the mixer; Hold zeroes them at once.
TEST_F(TrakonModes, ManualFollowsTheSticksAndHoldStops)
{
    defaults += "MODE1 0\nMODE2 4\nARMING_CHECK 0\n";
    struct Sample {
        float throttle, steering;
    };
    Sample manual_fwd{}, manual_rev{}, hold{};
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && !t.arming.armed_flag() && now < 5000) {
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        if (now >= 5000 && now < 8000) {
            sticks.us[2] = 1800; // throttle +60 %
            sticks.us[0] = 1800; // steering right
        } else if (now >= 8000 && now < 11000) {
            sticks.us[2] = 1200; // throttle -60 %
            sticks.us[0] = 1800;
        } else if (now >= 11000) {
            sticks.us[7] = 1295; // mode switch position 1: Hold
        }
        if (now >= 7900 && now < 7920) {
            manual_fwd = {t.motors.get_throttle(), t.motors.get_steering()};
        }
        if (now >= 10900 && now < 10920) {
            manual_rev = {t.motors.get_throttle(), t.motors.get_steering()};
        }
        if (now >= 12400 && now < 12420) {
            hold = {t.motors.get_throttle(), t.motors.get_steering()};
        }
    };
    run(12500000);
    // 1800 µs on 1100..1900 with trim 1500 and the 30 µs dead zone:
    // (1800-1530)/(1900-1530) = 72.97 % of the throttle's +-100 and of the
    // steering's +-4500 (3283.8).
    const float fraction = (1800.0f - 1530.0f) / (1900.0f - 1530.0f);
    EXPECT_NEAR(manual_fwd.throttle, 100.0f * fraction, 1.0f);
    EXPECT_NEAR(manual_fwd.steering, 4500.0f * fraction, 15.0f);
    EXPECT_NEAR(manual_rev.throttle, -100.0f * fraction, 1.0f);
    // Backing up, the pilot input mirrors the stick and the mixer mirrors
    // it back, so the mixer's demand carries the mirrored sign.
    EXPECT_NEAR(manual_rev.steering, -4500.0f * fraction, 15.0f);
    EXPECT_EQ(v().get_mode(), 4);
    // Hold asks for zero; the mixer's MOT_SLEWRATE (100 %/s) brings the
    // throttle there from -73 % within 0.73 s of the change (by 12.2 s).
    EXPECT_EQ(hold.throttle, 0.0f);
    EXPECT_EQ(hold.steering, 0.0f);
}

} // namespace

namespace {

class TrakonSimple : public trakon_test::TrakonFixture {};

// Simple mode turns the stick's direction into a heading; with the radio
// lost it commands zero speed and keeps the last heading instead of
// driving on the frozen sticks.
TEST_F(TrakonSimple, LostRadioStopsAndKeepsTheHeading)
{
    defaults += "ARMING_CHECK 0\nFS_ACTION 0\nMODE1 7\n";
    float heading_before = -1.0f;
    float throttle_before = 0.0f;
    float heading_during = -1.0f;
    float throttle_during = 1.0f;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && now < 4100 && !t.arming.armed_flag()) {
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        // A speed measurement (standing still) for the speed controller.
        VT_AttitudeControl::Inputs in;
        in.have_velocity = true;
        t.control.set_inputs(in);
        if (now >= 5000) {
            sticks.us[0] = 1900; // full right
            sticks.us[2] = 1500;
        }
        if (now >= 6900 && now < 6920) {
            heading_before = t.mode_simple.desired_heading_cd();
            throttle_before = t.motors.get_throttle();
        }
        sending = now < 7000;
        // The speed demand falls at the deceleration limit (1 m/s²) from
        // at most 2.5 m/s: at rest 3 s after the failsafe.
        if (now >= 10900 && now < 10920) {
            heading_during = t.mode_simple.desired_heading_cd();
            throttle_during = t.motors.get_throttle();
        }
    };
    run(11500000);
    EXPECT_EQ(v().get_mode(), 7);
    // Full right stick, centred throttle: atan2(1, 0) = 90 degrees from
    // the heading at arming (0 without an estimate).
    EXPECT_NEAR(heading_before, 9000.0f, 1.0f);
    EXPECT_GT(throttle_before, 1.0f) << "the stick's deflection is a speed";
    EXPECT_NEAR(heading_during, 9000.0f, 1.0f);
    EXPECT_EQ(throttle_during, 0.0f);
    EXPECT_NE(find_text("Radio Failsafe"), nullptr);
}

} // namespace

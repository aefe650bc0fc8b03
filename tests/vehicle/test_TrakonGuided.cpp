// Guided's targets on the booted board (no estimate: the heading and rate
// targets run open of a position): the 3 s target timeout and its text,
// the sub-modes each target selects, the external-control entry only in
// a guided mode while armed, and RTL refused without home.
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>

namespace {

using trakon_test::texts;
using trakon_test::TrakonFixture;

class TrakonGuided : public TrakonFixture {};

TEST_F(TrakonGuided, HeadingTargetTimesOutAfterThreeSecondsAndStops)
{
    defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\n";
    uint32_t last_target_ms = 0;
    bool external_in_manual = true;
    ModeGuided::SubMode after_timeout = ModeGuided::SubMode::HEADING_AND_SPEED;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && now < 4020) {
            external_in_manual =
                t.external_control.set_linear_velocity_and_yaw_rate(Vector3<float>(1, 0, 0), 0.1f);
            (void)t.set_mode(Mode::Number::GUIDED, ModeReason::GCS_COMMAND);
        }
        if (now >= 4100 && now < 4200 && !t.arming.armed_flag()) {
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        // Heading targets every 100 ms from 5 s to 6 s.
        if (now >= 5000 && now <= 6000 && now / 100 != (now - 20) / 100) {
            t.mode_guided.set_desired_heading_and_speed(9000.0f, 1.5f);
            last_target_ms = now;
        }
        if (now >= 9500 && now < 9520) {
            after_timeout = t.mode_guided.sub_mode();
        }
    };
    run(10000000);
    EXPECT_FALSE(external_in_manual) << "external control outside a guided mode";
    EXPECT_EQ(v().get_mode(), uint8_t(Mode::Number::GUIDED));
    const trakon_test::Text *lost = find_text("target not received last 3secs, stopping");
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->severity, 4);
    EXPECT_EQ(count_text("target not received last 3secs, stopping"), 1u);
    // Reported by the first mode update more than 3000 ms after the last
    // target, at most one loop (20 ms) plus a scheduler slip later.
    const uint32_t delay = lost->time_ms - last_target_ms;
    EXPECT_GE(delay, 3000u) << delay;
    EXPECT_LE(delay, 3050u) << delay;
    // The sub-mode stays heading-and-speed with no live target: the
    // vehicle is held stopped.
    EXPECT_EQ(after_timeout, ModeGuided::SubMode::HEADING_AND_SPEED);
    EXPECT_EQ(v().motors.get_throttle(), 0.0f);
}

TEST_F(TrakonGuided, TargetsSelectTheirSubModesAndExternalControlDrivesTheRate)
{
    defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\n";
    std::vector<ModeGuided::SubMode> seen;
    float delta_heading = 0.0f;
    bool external_ok = false;
    float turn_rate = 0.0f;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && now < 4020) {
            (void)t.set_mode(Mode::Number::GUIDED, ModeReason::GCS_COMMAND);
            seen.push_back(t.mode_guided.sub_mode());
        }
        if (now >= 4100 && now < 4200 && !t.arming.armed_flag()) {
            (void)t.arming.arm(HK_Arming::Method::MAVLINK);
        }
        if (now >= 5000 && now < 5020) {
            t.mode_guided.set_desired_heading_and_speed(4500.0f, 1.0f);
            // A delta adds to the last desired heading, not to the yaw.
            t.mode_guided.set_desired_heading_delta_and_speed(9000.0f, 1.0f);
            delta_heading = t.mode_guided.get_desired_heading_cd();
            seen.push_back(t.mode_guided.sub_mode());
        }
        if (now >= 6000 && now < 6020) {
            external_ok = t.external_control.set_linear_velocity_and_yaw_rate(
                Vector3<float>(2.0f, 0.0f, 0.0f), 0.5f);
            seen.push_back(t.mode_guided.sub_mode());
        }
        if (now >= 6900 && now < 6920) {
            turn_rate = t.control.get_desired_turn_rate();
        }
    };
    run(7000000);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], ModeGuided::SubMode::STOP) << "a ground vehicle enters stopped";
    EXPECT_EQ(seen[1], ModeGuided::SubMode::HEADING_AND_SPEED);
    EXPECT_NEAR(delta_heading, 13500.0f, 0.5f);
    EXPECT_TRUE(external_ok);
    EXPECT_EQ(seen[2], ModeGuided::SubMode::TURN_RATE_AND_SPEED);
    // 0.5 rad/s as the controller's demand (the acceleration limit of
    // 120 deg/s² reaches it within the second).
    EXPECT_NEAR(turn_rate, 0.5f, 0.01f);
}

TEST_F(TrakonGuided, RtlWithoutHomeIsRefused)
{
    defaults += "MODE2 11\n";
    each_loop = [&](Trakon &) {
        if (HK_HAL::millis() >= 4000) {
            sticks.us[7] = 1295; // the switch's second position: RTL
        }
    };
    run(6000000);
    EXPECT_EQ(v().get_mode(), uint8_t(Mode::Number::MANUAL));
    EXPECT_NE(find_text("Flight mode change failed"), nullptr);
}

} // namespace

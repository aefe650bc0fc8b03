// The steering and speed controller and the pivot-turn rule on a fake
// estimate and a settable clock: the heading and lateral-acceleration
// rules, the 200 ms re-seed, the acceleration and deceleration limits,
// braking, stopping, the balance bot's pitch limits and the sail's
// let-out. Expected values are worked out by hand from the gains.
#include "tests/hal/HalFakes.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/control/VT_PivotTurn.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float DEG = 0.017453292f;
constexpr uint64_t T0_US = 10000000;

class AttitudeControl : public ::testing::Test {
protected:
    void SetUp() override { hal_test::set_time_us(T0_US); }
    void advance_ms(uint32_t ms) { hal_test::set_time_us(hal_test::now_us() + ms * 1000ULL); }
    // A vehicle heading north at speed_m_s with the given yaw rate.
    void moving(float speed_m_s, float yaw_rate_rad_s = 0.0f)
    {
        in.have_velocity = true;
        in.vel_north_m_s = speed_m_s;
        in.vel_east_m_s = 0.0f;
        in.yaw_rad = 0.0f;
        in.yaw_rate_earth_rad_s = yaw_rate_rad_s;
        atc.set_inputs(in);
    }
    VT_AttitudeControl atc;
    VT_AttitudeControl::Inputs in;
};

TEST_F(AttitudeControl, HeadingErrorBecomesARateWithinBothLimits)
{
    // P 2; the stopping limit is sqrt(2 |error| 120°/s²).
    struct Case {
        float error_rad, rate_max_rad_s, expected;
    };
    const Case cases[] = {
        {0.1f, 0.0f, 0.2f},                                  // P × error
        {-0.1f, 0.0f, -0.2f},                                // the sign follows
        {1.0f, 0.5f, 0.5f},                                  // rate_max
        {3.0f, 0.0f, std::sqrt(2.0f * 3.0f * 120.0f * DEG)}, // the turn must stop in time
        {0.0f, 0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        in.yaw_rad = 0.3f;
        atc.set_inputs(in);
        EXPECT_NEAR(atc.get_turn_rate_from_heading(0.3f + c.error_rad, c.rate_max_rad_s),
                    c.expected, 1e-4f)
            << c.error_rad;
    }
    // The error wraps: from 170° to -170° is +20°.
    in.yaw_rad = 170.0f * DEG;
    atc.set_inputs(in);
    EXPECT_NEAR(atc.get_turn_rate_from_heading(-170.0f * DEG, 0.0f), 2.0f * 20.0f * DEG, 1e-4f);
}

TEST_F(AttitudeControl, LateralAccelerationDividesBySpeedFlooredAtOne)
{
    struct Case {
        float accel, speed, expected;
    };
    const Case cases[] = {
        {2.0f, 4.0f, 0.5f}, {2.0f, 0.5f, 2.0f},   {2.0f, -0.5f, -2.0f},
        {2.0f, 0.0f, 2.0f}, {2.0f, -4.0f, -0.5f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(VT_AttitudeControl::get_turn_rate_from_lat_accel(c.accel, c.speed),
                        c.expected)
            << c.speed;
    }
}

TEST_F(AttitudeControl, ForwardSpeedFromVelocityElseSignedGpsSpeed)
{
    float speed = 0.0f;
    EXPECT_FALSE(atc.get_forward_speed(speed)) << "no velocity, no fix";
    in.gps_fix_3d = true;
    in.gps_ground_speed_m_s = 3.0f;
    in.yaw_rad = 10.0f * DEG;
    in.gps_ground_course_deg = 15.0f;
    atc.set_inputs(in);
    ASSERT_TRUE(atc.get_forward_speed(speed));
    EXPECT_FLOAT_EQ(speed, 3.0f);
    in.gps_ground_course_deg = 190.0f + 5.0f; // backing up
    atc.set_inputs(in);
    ASSERT_TRUE(atc.get_forward_speed(speed));
    EXPECT_FLOAT_EQ(speed, -3.0f);
    // The NED velocity wins: 3 m/s east seen from a heading of 30°.
    in.have_velocity = true;
    in.vel_north_m_s = 0.0f;
    in.vel_east_m_s = 3.0f;
    in.yaw_rad = 30.0f * DEG;
    atc.set_inputs(in);
    ASSERT_TRUE(atc.get_forward_speed(speed));
    EXPECT_NEAR(speed, 1.5f, 1e-5f);
}

TEST_F(AttitudeControl, RateDemandSlewsFromTheMeasuredRateAfterAGap)
{
    // Still, turning at 0.5 rad/s: the first demand of a fresh start is
    // limited to 0.5 ± 120°/s² × dt, whatever was asked before the gap.
    moving(0.0f, 0.5f);
    const float dt = 0.02f;
    for (int i = 0; i < 20; i++) {
        (void)atc.get_steering_out_rate(-1.0f, false, false, dt);
        advance_ms(20);
    }
    advance_ms(300);
    (void)atc.get_steering_out_rate(2.0f, false, false, dt);
    EXPECT_NEAR(atc.get_desired_turn_rate(), 0.5f + 120.0f * DEG * dt, 1e-5f);
    EXPECT_TRUE(atc.steering_limit_right());
    EXPECT_FALSE(atc.steering_limit_left());
    // Inactive after 200 ms: no desired rate is reported.
    advance_ms(201);
    EXPECT_EQ(atc.get_desired_turn_rate(), 0.0f);
}

TEST_F(AttitudeControl, RateIsLimitedByTheLateralAccelerationAtSpeed)
{
    // At 5 m/s, 0.6 g allows 0.6 × 9.80665 / 5 = 1.1768 rad/s.
    atc._steer_accel_max.set(0.0f);
    atc._steer_rate_max.set(0.0f);
    moving(5.0f);
    (void)atc.get_steering_out_rate(3.0f, false, false, 0.02f);
    EXPECT_NEAR(atc.get_desired_turn_rate(), 0.6f * 9.80665f / 5.0f, 1e-4f);
    EXPECT_TRUE(atc.steering_limit_right());
}

TEST_F(AttitudeControl, NoSpeedSourceGivesNoThrottleAndCountsAsStopped)
{
    EXPECT_EQ(atc.get_throttle_out_speed(2.0f, false, false, 2.0f, 0.5f, 0.02f), 0.0f);
    EXPECT_FALSE(atc.speed_control_active()) << "nothing else changes";
    bool stopped = false;
    EXPECT_EQ(atc.get_throttle_out_stop(false, false, 2.0f, 0.5f, 0.02f, stopped), 0.0f);
    EXPECT_TRUE(stopped);
}

TEST_F(AttitudeControl, SpeedDemandRampsAtTheAccelerationAndDecelerationLimits)
{
    // Accel 1 m/s²; decel 0 uses the acceleration, 3 m/s² when set.
    struct Case {
        float decel_max, start_speed, desired, expected_after_1s;
    };
    const Case cases[] = {
        {0.0f, 0.0f, 2.0f, 1.0f},
        {0.0f, 2.0f, 0.0f, 1.0f},
        {3.0f, 2.0f, 0.0f, 0.0f}, // 3 m/s² reaches 0 within the second
        {3.0f, 0.0f, 2.0f, 1.0f}, // speeding up keeps 1 m/s²
    };
    for (const Case &c : cases) {
        VT_AttitudeControl a;
        a._throttle_decel_max.set(c.decel_max);
        in = {};
        in.have_velocity = true;
        in.vel_north_m_s = c.start_speed;
        a.set_inputs(in);
        advance_ms(1000);
        float out = 0.0f;
        for (int i = 0; i < 50; i++) {
            out = a.get_throttle_out_speed(c.desired, false, false, 2.0f, 0.5f, 0.02f);
            advance_ms(20);
        }
        (void)out;
        EXPECT_NEAR(a.get_desired_speed(), c.expected_after_1s, 1e-3f)
            << c.decel_max << " " << c.desired;
        EXPECT_FLOAT_EQ(a.get_decel_max(), c.decel_max > 0.0f ? c.decel_max : 1.0f);
    }
}

TEST_F(AttitudeControl, CruiseFeedForwardScalesTheDesiredSpeed)
{
    // At the demanded speed already, P and I add nothing on the first
    // step: throttle = 0.5 / 2 × 1.5.
    moving(1.5f);
    EXPECT_NEAR(atc.get_throttle_out_speed(1.5f, false, false, 2.0f, 0.5f, 0.02f), 0.375f, 1e-5f);
    EXPECT_NEAR(atc.get_throttle_speed_pid_info().FF, 0.375f, 1e-5f);
}

TEST_F(AttitudeControl, WithoutBrakingAThrottleAgainstTheDemandIsZeroAndLimitsTheNext)
{
    atc._brake_enable.set(0);
    // 3 m/s with 0.5 m/s asked and no acceleration limit: FF 0.125,
    // P 0.2 × -2.5 = -0.5: negative, held at zero.
    atc._throttle_accel_max.set(0.0f);
    moving(3.0f);
    EXPECT_EQ(atc.get_throttle_out_speed(0.5f, false, false, 2.0f, 0.5f, 0.02f), 0.0f);
    advance_ms(20);
    (void)atc.get_throttle_out_speed(0.5f, false, false, 2.0f, 0.5f, 0.02f);
    EXPECT_TRUE(atc.get_throttle_speed_pid_info().limit) << "the next update counts as limited";
    // With braking the same demand gives reverse throttle.
    VT_AttitudeControl braking;
    braking._throttle_accel_max.set(0.0f);
    braking.set_inputs(in);
    EXPECT_LT(braking.get_throttle_out_speed(0.5f, false, false, 2.0f, 0.5f, 0.02f), 0.0f);
}

TEST_F(AttitudeControl, StoppedHoldsWhileStoppingIsAskedWithin300ms)
{
    moving(0.05f);
    bool stopped = false;
    (void)atc.get_throttle_out_stop(false, false, 2.0f, 0.5f, 0.02f, stopped);
    EXPECT_TRUE(stopped) << "below _STOP_SPEED";
    // Pushed to 1 m/s but asked again within 300 ms: still stopped.
    moving(1.0f);
    advance_ms(250);
    (void)atc.get_throttle_out_stop(false, false, 2.0f, 0.5f, 0.02f, stopped);
    EXPECT_TRUE(stopped);
    advance_ms(310);
    (void)atc.get_throttle_out_stop(false, false, 2.0f, 0.5f, 0.02f, stopped);
    EXPECT_FALSE(stopped) << "the hold ran out";
}

TEST_F(AttitudeControl, BalanceBotPitchLimitShrinksNearFullThrottle)
{
    // Pitched 0.8 rad while 0 is asked: the throttle is far below -0.6.
    in.pitch_rad = 0.8f;
    atc.set_inputs(in);
    const float pitch_max = 10.0f * DEG;
    float throttle = atc.get_throttle_out_from_pitch(0.0f, pitch_max, false, 0.02f);
    // P: 1.8 × (0 - 0.8) = -1.44, I: 1.5 × -0.8 × 0.02, FF: leaning back,
    // the wheels back under it, -0.4 sin 0.8.
    EXPECT_NEAR(throttle, -1.44f - 0.024f - 0.4f * std::sin(0.8f), 2e-3f);
    // Each step at or below -0.6 shrinks the upper limit by
    // dt × pitch_max / 0.5 s: after 25 steps (0.5 s) it is at zero.
    for (int i = 0; i < 25; i++) {
        advance_ms(20);
        throttle = atc.get_throttle_out_from_pitch(0.0f, pitch_max, false, 0.02f);
    }
    advance_ms(20);
    (void)atc.get_throttle_out_from_pitch(pitch_max, pitch_max, false, 0.02f);
    EXPECT_TRUE(atc.pitch_limited());
    EXPECT_NEAR(atc.get_desired_pitch(), 0.0f, 1e-5f) << "no forward lean left";
}

TEST_F(AttitudeControl, BalanceBotFeedForwardDrivesTheWheelsUnderTheLean)
{
    // Held at the lean it asks for (no error: P, I and D give nothing),
    // the throttle is the feed-forward alone. A pendulum leaning phi
    // (forward positive, pitch = -phi) is tipped further by g sin(phi);
    // only an axle acceleration towards the lean holds it, so a forward
    // lean (nose down) drives forward with ATC_BAL_PIT_FF (0.4) x sin(phi).
    struct Case {
        float pitch_deg;
        float throttle; // 0.4 x sin(lean), worked by hand
    };
    const Case cases[] = {
        {-10.0f, 0.069459f}, // leaning forward: forward
        {10.0f, -0.069459f}, // leaning back: backward
        {-30.0f, 0.2f},
        {0.0f, 0.0f},
    };
    for (const Case &c : cases) {
        VT_AttitudeControl fresh;
        in.pitch_rad = c.pitch_deg * DEG;
        fresh.set_inputs(in);
        EXPECT_NEAR(fresh.get_throttle_out_from_pitch(c.pitch_deg * DEG, 40.0f * DEG, false, 0.02f),
                    c.throttle, 1e-4f)
            << c.pitch_deg << " deg";
    }
}

TEST_F(AttitudeControl, SailLetsOutOnlyWhenHeelingTooMuch)
{
    // Heel 0.1 rad below the desired 0.3: P and the positive integrator
    // count as nothing; D and FF are 0 with the defaults.
    in.roll_rad = 0.1f;
    atc.set_inputs(in);
    EXPECT_FLOAT_EQ(atc.get_sail_out_from_heel(0.3f, 0.02f), 0.0f);
    EXPECT_EQ(atc.sail_pid().get_i(), 0.0f);
    // Heeling 0.5 rad: P 1 × 0.2 plus I 0.1 × 0.2 × 0.02.
    VT_AttitudeControl heeling;
    in.roll_rad = -0.5f; // either side
    heeling.set_inputs(in);
    EXPECT_NEAR(heeling.get_sail_out_from_heel(0.3f, 0.02f), 0.2f + 0.0004f, 1e-5f);
}

class PivotTurn : public AttitudeControl {
protected:
    VT_PivotTurn pivot{atc};
    void heading(float yaw_deg)
    {
        in.yaw_rad = yaw_deg * DEG;
        atc.set_inputs(in);
    }
};

TEST_F(PivotTurn, ActivatesAboveTheAngleAndEndsAfterTheDelay)
{
    pivot.enable(true);
    pivot._delay.set(2.0f);
    EXPECT_TRUE(pivot.would_activate(61.0f));
    EXPECT_FALSE(pivot.would_activate(60.0f));
    EXPECT_TRUE(pivot.would_activate(-290.0f)) << "wraps to +70";
    EXPECT_FALSE(pivot.would_activate(-300.0f)) << "wraps to +60, not above it";
    heading(0.0f);
    pivot.check_activation(90.0f);
    EXPECT_TRUE(pivot.active());
    heading(87.0f); // within 5°: the wait starts
    pivot.check_activation(90.0f);
    EXPECT_TRUE(pivot.active());
    advance_ms(1990);
    pivot.check_activation(90.0f);
    EXPECT_TRUE(pivot.active()) << "still waiting";
    advance_ms(20);
    pivot.check_activation(90.0f);
    EXPECT_FALSE(pivot.active());
}

TEST_F(PivotTurn, SmallAngleOrDisabledNeverPivots)
{
    struct Case {
        bool enabled;
        int16_t angle;
    };
    const Case cases[] = {{false, 60}, {true, 5}, {true, 0}};
    for (const Case &c : cases) {
        VT_PivotTurn p(atc);
        p.enable(c.enabled);
        p._angle.set(c.angle);
        heading(0.0f);
        p.check_activation(179.0f);
        EXPECT_FALSE(p.active()) << c.enabled << " " << c.angle;
        EXPECT_FALSE(p.would_activate(179.0f));
    }
    // Disabling ends an active pivot.
    pivot.enable(true);
    pivot.check_activation(0.0f, true);
    EXPECT_TRUE(pivot.active());
    pivot.enable(false);
    EXPECT_FALSE(pivot.active());
}

TEST_F(PivotTurn, TurnRateIsThePivotRateTowardTheHeading)
{
    pivot.enable(true);
    heading(0.0f);
    EXPECT_NEAR(pivot.get_turn_rate_rads(-120.0f, 0.02f), -60.0f * DEG, 1e-5f);
    EXPECT_TRUE(pivot.active());
}

} // namespace

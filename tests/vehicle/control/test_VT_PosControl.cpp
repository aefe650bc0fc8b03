// The position controller and the Loiter speed rule on a fake estimate:
// disarmed it only ramps the speed down; a car-like vehicle keeps its
// minimum turning speed toward a far target, but can stop on a target it
// has reached; an estimate reset moves the target with the jump. The
// Loiter rule's reverse and heading-error factor, worked by hand.
#include "tests/hal/HalFakes.hpp"
#include "vehicle/control/VT_AttitudeControl.hpp"
#include "vehicle/control/VT_PosControl.hpp"
#include "vehicle/modes/ModeLoiter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float DT = 0.02f;

class PosControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::set_time_us(10000000);
        in.soft_armed = true;
        in.have_position = true;
        in.have_velocity = true;
        atc.set_inputs(in);
        psc.set_limits(2.0f, 1.0f, 0.6f * 9.80665f, 1.0f);
    }
    void step()
    {
        atc.set_inputs(in);
        psc.update(DT);
        hal_test::set_time_us(hal_test::now_us() + 20000);
    }
    VT_AttitudeControl atc;
    VT_PosControl psc{atc};
    VT_AttitudeControl::Inputs in;
};

TEST_F(PosControl, DisarmedOnlyRampsTheSpeedDown)
{
    // The speed controller is running at 2 m/s when the vehicle disarms.
    in.vel_north_m_s = 2.0f;
    atc.set_inputs(in);
    (void)atc.get_throttle_out_speed(2.0f, false, false, 2.0f, 0.5f, DT);
    ASSERT_TRUE(psc.init());
    psc.set_pos_vel_accel_target(Vector2<float>(50.0f, 50.0f), Vector2<float>(1.0f, 1.0f),
                                 Vector2<float>());
    in.soft_armed = false;
    step();
    EXPECT_NEAR(psc.get_desired_speed(), 2.0f - 1.0f * DT, 1e-4f) << "1 m/s² down from 2";
    EXPECT_EQ(psc.get_desired_turn_rate(), 0.0f);
    EXPECT_EQ(psc.get_desired_lat_accel(), 0.0f);
    EXPECT_FALSE(psc.is_active());
}

TEST_F(PosControl, CarKeepsItsMinimumTurningSpeedButCanStopOnTarget)
{
    // TURN_RADIUS 2, 0.6 g: sqrt(0.5 × 0.6 × 9.80665 × 2) = 2.4257 m/s,
    // held down by the commanded speed itself (the 2 m/s limit here).
    psc.set_limits(5.0f, 1.0f, 0.6f * 9.80665f, 1.0f);
    psc.set_turn_params(2.0f, false);
    ASSERT_TRUE(psc.init());
    // A target far off to the right, moving at 3 m/s east.
    psc.set_pos_vel_accel_target(Vector2<float>(0.0f, 40.0f), Vector2<float>(0.0f, 3.0f),
                                 Vector2<float>());
    step();
    // Forward (north) the command has no part, yet the speed asked is the
    // turning minimum (the speed ramp from 0 is inactive on a first call).
    EXPECT_NEAR(psc.get_desired_speed(), std::sqrt(0.5f * 0.6f * 9.80665f * 2.0f), 1e-3f);

    // A target reached and standing still: no minimum, the vehicle stops.
    VT_PosControl stop(atc);
    stop.set_limits(5.0f, 1.0f, 0.6f * 9.80665f, 1.0f);
    stop.set_turn_params(2.0f, false);
    ASSERT_TRUE(stop.init());
    stop.set_pos_vel_accel_target(Vector2<float>(0.3f, 0.2f), Vector2<float>(), Vector2<float>());
    stop.update(DT);
    EXPECT_LT(std::fabs(stop.get_desired_speed()), 0.2f);
    EXPECT_EQ(stop.get_desired_lat_accel(), 0.0f);

    // A skid vehicle (pivot possible) has no minimum.
    VT_PosControl skid(atc);
    skid.set_limits(5.0f, 1.0f, 0.6f * 9.80665f, 1.0f);
    skid.set_turn_params(2.0f, true);
    ASSERT_TRUE(skid.init());
    skid.set_pos_vel_accel_target(Vector2<float>(0.0f, 40.0f), Vector2<float>(0.0f, 3.0f),
                                  Vector2<float>());
    skid.update(DT);
    EXPECT_LT(std::fabs(skid.get_desired_speed()), 0.01f);
}

TEST_F(PosControl, EstimateResetMovesTheTargetWithTheJump)
{
    ASSERT_TRUE(psc.init());
    psc.set_pos_vel_accel_target(Vector2<float>(10.0f, 0.0f), Vector2<float>(), Vector2<float>());
    step();
    const Vector2<float> error_before = psc.get_pos_error();
    // The estimate jumps 5 m east; the reset time says so.
    in.pos_east_m += 5.0f;
    in.pos_reset_ms = 12345;
    step();
    const Vector2<float> error_after = psc.get_pos_error();
    EXPECT_NEAR(error_after.x, error_before.x, 1e-3f);
    EXPECT_NEAR(error_after.y, error_before.y, 1e-3f) << "the jump is not chased";
}

TEST(LoiterRule, SpeedAndHeadingOutsideTheRadius)
{
    // Radius 2 m, gain 0.5, WP_SPEED 2; the vehicle heads north (0 cd).
    struct Case {
        const char *what;
        float distance_m;
        int8_t type;
        float bearing_cd;
        float speed;
        float heading_cd;
    };
    const Case cases[] = {
        {"3 m out, dead ahead", 3.0f, 0, 0.0f, 0.5f, 0.0f},
        {"far: WP_SPEED", 100.0f, 0, 0.0f, 2.0f, 0.0f},
        {"45 deg off: 75 %", 3.0f, 0, 4500.0f, 0.375f, 4500.0f},
        // 120° off with type 0: reverse, 60° left, two thirds.
        {"120 deg, type 0", 3.0f, 0, 12000.0f, -0.5f * (2.0f / 3.0f), -6000.0f},
        // Type 1 always forward: half.
        {"120 deg, type 1", 3.0f, 1, 12000.0f, 0.25f, 12000.0f},
        // Type 2 always reverse: dead ahead becomes 180° off, half.
        {"ahead, type 2", 3.0f, 2, 0.0f, -0.25f, -18000.0f},
    };
    for (const Case &c : cases) {
        float speed = 0.0f;
        float heading = 0.0f;
        ModeLoiter::speed_and_heading_outside(c.distance_m, 2.0f, 0.5f, 2.0f, c.type, c.bearing_cd,
                                              0.0f, speed, heading);
        EXPECT_NEAR(speed, c.speed, 1e-4f) << c.what;
        EXPECT_NEAR(std::fabs(wrap_180_cd(heading - c.heading_cd)), 0.0f, 0.5f) << c.what;
    }
}

} // namespace

// The 2-D shaping functions: the jerk limit on the acceleration, the
// along- and cross-track split of the velocity correction, the position
// shaping converging without overshoot, and the limited integration
// steps.
#include <cmath>

#include <gtest/gtest.h>

#include "core/control/KinematicShaping.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

using V2 = Vector2<float>;

TEST(SqrtController2D, KeepsTheDirectionAndScalesTheLength)
{
    const V2 error(6.0f, 8.0f); // length 10
    const V2 out = sqrt_controller(error, 2.0f, 4.0f, 0.0f);
    EXPECT_NEAR(out.length(), sqrt_controller(10.0f, 2.0f, 4.0f, 0.0f), 1e-5f);
    EXPECT_NEAR(out.x / out.y, 0.75f, 1e-6f);
    EXPECT_TRUE(sqrt_controller(V2(1e-8f, 0.0f), 2.0f, 4.0f, 0.0f).is_zero());
}

TEST(ShapeAccelXY, JerkLimitAndBadArguments)
{
    struct Case {
        const char *what;
        float jerk_max, dt;
        V2 expected;
        bool error;
    };
    const Case cases[] = {
        {"limited step", 2.0f, 0.5f, V2(0.6f, 0.8f), false},
        {"reaches the demand", 100.0f, 0.5f, V2(3.0f, 4.0f), false},
        {"dt 0 leaves it", 2.0f, 0.0f, V2(), false},
        {"jerk 0 reports", 0.0f, 0.5f, V2(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControlErrorProbe probe;
        V2 accel;
        shape_accel_xy(V2(3.0f, 4.0f), accel, c.jerk_max, c.dt);
        EXPECT_NEAR(accel.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(accel.y, c.expected.y, 1e-6f);
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
    }
}

TEST(ShapeVelAccelXY, AlongTrackDominatesKeepsTheCrossTrackWithinHalf)
{
    // Desired velocity along x; the vehicle is slow along x and drifting
    // sideways, so the raw correction has a large part of each.
    const float accel_max = 2.0f, jerk_max = 100.0f, dt = 1.0f;
    struct Case {
        const char *what;
        V2 vel;
        bool along_dominates;
    };
    const Case cases[] = {
        {"along-track dominates", V2(0.0f, -2.0f), true},
        {"cross-track dominates", V2(9.0f, -5.0f), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        V2 accel;
        shape_vel_accel_xy(V2(10.0f, 0.0f), V2(), c.vel, accel, accel_max, jerk_max, dt, false);
        EXPECT_LE(accel.length(), accel_max * (1.0f + 1e-5f));
        if (c.along_dominates) {
            EXPECT_LE(fabsf(accel.y), accel_max * 0.70710677f * (1.0f + 1e-5f));
            EXPECT_NEAR(accel.length(), accel_max, 1e-4f);
        } else {
            // The whole vector is scaled down, keeping its direction.
            const V2 raw =
                sqrt_controller(V2(10.0f, 0.0f) - c.vel, jerk_max / accel_max, jerk_max, dt);
            EXPECT_NEAR(accel.x / accel.y, raw.x / raw.y, 1e-4f);
        }
    }
}

TEST(ShapeVelAccelXY, FeedForwardAndTheTotalLimit)
{
    V2 accel;
    shape_vel_accel_xy(V2(1.0f, 0.0f), V2(0.0f, 3.0f), V2(1.0f, 0.0f), accel, 2.0f, 1000.0f, 1.0f,
                       false);
    EXPECT_NEAR(accel.y, 3.0f, 1e-5f); // feed-forward passes unlimited
    V2 limited;
    shape_vel_accel_xy(V2(1.0f, 0.0f), V2(0.0f, 3.0f), V2(1.0f, 0.0f), limited, 2.0f, 1000.0f, 1.0f,
                       true);
    EXPECT_NEAR(limited.length(), 2.0f, 1e-5f);

    ControlErrorProbe probe;
    V2 untouched(0.5f, 0.5f);
    shape_vel_accel_xy(V2(1.0f, 0.0f), V2(), V2(), untouched, 0.0f, 1.0f, 0.1f, false);
    EXPECT_EQ(untouched, V2(0.5f, 0.5f));
    EXPECT_EQ(probe.invalid_arguments(), 1u);
}

TEST(ShapePosVelAccelXY, ConvergesWithinTheLimitsWithoutOvershoot)
{
    // A point mass driven by the shaped acceleration reaches a target 20 m
    // away, never faster than vel_max or harder than accel_max. The jerk
    // limit delays the braking a little: it may pass the target by well
    // under 1 % of the distance, never by metres.
    const float vel_max = 3.0f, accel_max = 1.5f, jerk_max = 3.0f, dt = 0.02f;
    V2 pos, vel, accel;
    const V2 target(12.0f, 16.0f);
    float max_speed = 0.0f, max_accel = 0.0f, max_along = 0.0f;
    for (int i = 0; i < 3000; i++) {
        shape_pos_vel_accel_xy(target, V2(), V2(), pos, vel, accel, vel_max, accel_max, jerk_max,
                               dt, false);
        update_pos_vel_accel_xy(pos, vel, accel, dt, V2(), V2(), V2());
        max_speed = fmaxf(max_speed, vel.length());
        max_accel = fmaxf(max_accel, accel.length());
        max_along = fmaxf(max_along, (pos * target) / target.length());
    }
    EXPECT_LE(max_speed, vel_max * 1.01f);
    EXPECT_LE(max_accel, accel_max * 1.01f);
    EXPECT_LT(max_along, 20.0f * 1.01f);
    EXPECT_LT((pos - target).length(), 0.01f);
    EXPECT_LT(vel.length(), 0.01f);

    ControlErrorProbe probe;
    shape_pos_vel_accel_xy(target, V2(), V2(), pos, vel, accel, -1.0f, accel_max, jerk_max, dt,
                           false);
    EXPECT_EQ(probe.invalid_arguments(), 1u);
}

TEST(ShapePosVelAccelXY, ZeroSpeedLimitWithTotalLimitStopsTheTarget)
{
    V2 accel;
    shape_pos_vel_accel_xy(V2(10.0f, 0.0f), V2(1.0f, 0.0f), V2(), V2(), V2(2.0f, 0.0f), accel, 0.0f,
                           2.0f, 100.0f, 1.0f, true);
    // The velocity target is zero: the correction brakes against vel.
    EXPECT_LT(accel.x, 0.0f);
}

TEST(UpdateVelAccelXY, LimitedDirection)
{
    struct Case {
        const char *what;
        V2 vel, accel, limit, vel_error;
        V2 expected;
    };
    const float dt = 0.1f;
    const Case cases[] = {
        {"no limit", V2(1, 0), V2(2, 0), V2(), V2(1, 0), V2(1.2f, 0)},
        {"pushing into the limit with error there: dropped", V2(1, 0), V2(2, 0), V2(1, 0), V2(1, 0),
         V2(1, 0)},
        {"error points away: kept", V2(1, 0), V2(2, 0), V2(1, 0), V2(-1, 0), V2(1.2f, 0)},
        {"moving against the limit: kept", V2(-1, 0), V2(2, 0), V2(1, 0), V2(1, 0), V2(-0.8f, 0)},
        {"step away from the limit: kept", V2(1, 0), V2(-2, 0), V2(1, 0), V2(1, 0), V2(0.8f, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        V2 vel = c.vel;
        update_vel_accel_xy(vel, c.accel, dt, c.limit, c.vel_error);
        EXPECT_NEAR(vel.x, c.expected.x, 1e-6f);
        EXPECT_NEAR(vel.y, c.expected.y, 1e-6f);
    }
}

TEST(UpdatePosVelAccelXY, StepAndLimitedDirection)
{
    V2 pos(1, 1), vel(2, 0);
    update_pos_vel_accel_xy(pos, vel, V2(0, 4), 0.5f, V2(), V2(), V2());
    EXPECT_NEAR(pos.x, 2.0f, 1e-6f);
    EXPECT_NEAR(pos.y, 1.5f, 1e-6f);
    EXPECT_NEAR(vel.y, 2.0f, 1e-6f);

    V2 held(1, 1), v2(2, 0);
    update_pos_vel_accel_xy(held, v2, V2(), 0.5f, V2(1, 0), V2(1, 0), V2());
    EXPECT_EQ(held, V2(1, 1));
}

} // namespace

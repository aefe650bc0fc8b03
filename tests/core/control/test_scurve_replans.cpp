// SCurve plans and re-plans checked against a double-precision reference:
// the jerk profile of the planned segments (their types, jerks and
// durations) is integrated numerically from the leg's start state, and the
// reference must arrive at the destination, at no more than the end speed
// the leg may have, without going backwards. Also the time steps: invalid
// steps are refused and small steps keep adding up on very long legs.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/control/SCurve.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

constexpr double PI = 3.14159265358979323846;

struct Reference {
    double accel, vel, pos;
    double vel_min; // lowest speed on the way
};

// The jerk t seconds into segment `seg` of duration T, from its type and
// jerk reference alone.
double jerk_in(const SCurve::Segment &seg, double t, double T)
{
    const double J = double(seg.jerk_ref);
    switch (seg.seg_type) {
    case SCurve::SegmentType::POSITIVE_JERK:
        return 0.5 * J * (1.0 - std::cos(PI * t / T));
    case SCurve::SegmentType::NEGATIVE_JERK:
        return 0.5 * J * (1.0 + std::cos(PI * t / T));
    case SCurve::SegmentType::CONSTANT_JERK:
    default:
        return J;
    }
}

// Integrates jerk -> acceleration -> speed -> position over segments 1-22
// with classical Runge-Kutta steps, from segment 0's end state.
Reference integrate(const SCurve &s)
{
    const SCurve::Segment &start = s.segment(0);
    Reference r = {double(start.end_accel), double(start.end_vel), double(start.end_pos),
                   double(start.end_vel)};
    for (uint8_t i = 1; i < SCurve::SEGMENTS_MAX; i++) {
        const SCurve::Segment &seg = s.segment(i);
        const double T = double(seg.end_time) - double(s.segment(i - 1).end_time);
        if (!(T > 0.0)) {
            continue;
        }
        const int steps = 400;
        const double h = T / steps;
        for (int k = 0; k < steps; k++) {
            const double t = k * h;
            // State derivative of (a, v, p) is (j(t), a, v).
            const double j1 = jerk_in(seg, t, T), j2 = jerk_in(seg, t + 0.5 * h, T),
                         j4 = jerk_in(seg, t + h, T);
            const double a1 = r.accel, v1 = r.vel;
            const double a2 = a1 + 0.5 * h * j1, v2 = v1 + 0.5 * h * a1;
            const double a3 = a1 + 0.5 * h * j2, v3 = v1 + 0.5 * h * a2;
            const double a4 = a1 + h * j2, v4 = v1 + h * a3;
            r.accel += h / 6.0 * (j1 + 2.0 * j2 + 2.0 * j2 + j4);
            r.vel += h / 6.0 * (a1 + 2.0 * a2 + 2.0 * a3 + a4);
            r.pos += h / 6.0 * (v1 + 2.0 * v2 + 2.0 * v3 + v4);
            r.vel_min = std::fmin(r.vel_min, r.vel);
        }
    }
    return r;
}

struct Leg {
    float length_m, speed, accel, snap, jerk;
};

SCurve plan(const Leg &leg)
{
    SCurve s;
    s.calculate_track(Vector3<float>(), Vector3<float>(leg.length_m, 0.0f, 0.0f), leg.speed, 2.0f,
                      2.0f, leg.accel, 1.0f, leg.snap, leg.jerk);
    return s;
}

// The reference of a planned leg stops at the destination, at no more than
// end_speed_max, never going backwards.
void expect_arrives(const SCurve &s, float length_m, float end_speed_max)
{
    ASSERT_TRUE(s.valid());
    const Reference r = integrate(s);
    const double tol = 1e-4 * double(length_m) + 1e-3;
    EXPECT_NEAR(r.pos, double(length_m), tol);
    EXPECT_NEAR(r.vel, double(s.segment(22).end_vel), 1e-3);
    EXPECT_LE(r.vel, double(end_speed_max) + 1e-3);
    EXPECT_NEAR(r.accel, 0.0, 1e-3);
    EXPECT_GE(r.vel_min, -1e-3);
}

TEST(SCurvePlans, LegsWhoseStopRoundsBelowZeroAreKept)
{
    // With snap far above jerk the last jerk ramps are short and the end
    // speed of the ramp before the stop rounds a little below zero.
    const Leg legs[] = {
        {10.0f, 2.0f, 1.0f, 1000.0f, 0.5f},
        {116.464f, 5.68354f, 1.28373f, 734.582f, 0.652733f},
        {61.1815f, 9.825f, 1.04088f, 807.246f, 0.302722f},
        {160.709f, 9.6759f, 1.06942f, 866.634f, 1.76437f},
    };
    for (const Leg &leg : legs) {
        SCOPED_TRACE(testing::Message() << leg.length_m << " m at " << leg.speed << " m/s");
        ControlErrorProbe probe;
        const SCurve s = plan(leg);
        EXPECT_TRUE(probe.none());
        expect_arrives(s, leg.length_m, 0.0f);
    }
}

TEST(SCurvePlans, CruiseSpeedChangeWhileDrivingNeverEndsFaster)
{
    struct Case {
        Leg leg;
        float end_speed; // set_destination_speed_max after planning
        float change_at_s;
        float new_speed;
    };
    const Case cases[] = {
        {{100.0f, 5.0f, 1.0f, 1000.0f, 0.5f}, 0.0f, 20.0f, 2.0f},
        {{35.2437f, 8.79334f, 2.19112f, 989.214f, 4.30246f}, 7.47165f, 5.13309f, 1.87396f},
        {{107.349f, 5.56162f, 0.652152f, 105.011f, 4.36687f}, 4.45446f, 21.6312f, 3.88549f},
        {{54.7182f, 5.17762f, 0.823459f, 23.8159f, 4.41829f}, 4.85962f, 12.3008f, 3.05762f},
        {{66.1208f, 7.84228f, 1.0028f, 2.11258f, 9.14425f}, 0.362839f, 5.27323f, 2.69569f},
        {{14.01f, 3.73663f, 3.20483f, 2.50685f, 3.36258f}, 0.361645f, 1.88056f, 2.12614f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.leg.length_m << " m, " << c.new_speed << " m/s at "
                                        << c.change_at_s << " s");
        SCurve s = plan(c.leg);
        ASSERT_TRUE(s.valid());
        s.set_destination_speed_max(c.end_speed);
        ASSERT_TRUE(s.valid());
        const float end_before = s.segment(22).end_vel;

        Vector3<float> pos, vel, accel;
        float last_pos = 0.0f;
        bool changed = false;
        for (int i = 0; i < 100000 && !s.finished(); i++) {
            if (!changed && s.time() >= c.change_at_s) {
                ControlErrorProbe probe;
                s.set_speed_max(c.new_speed, 2.0f, 2.0f);
                EXPECT_TRUE(probe.none());
                expect_arrives(s, c.leg.length_m, end_before);
                changed = true;
            }
            pos.zero();
            vel.zero();
            accel.zero();
            s.move_from_pos_vel_accel(0.01f, pos, vel, accel);
            ASSERT_GE(pos.x, last_pos - 1e-3f) << s.time();
            last_pos = pos.x;
        }
        EXPECT_TRUE(changed);
        EXPECT_NEAR(pos.x, c.leg.length_m, 1e-2f);
        EXPECT_LE(vel.x, end_before + 1e-3f);
    }
}

TEST(SCurvePlans, EndSpeedAfterAFastStartIsReached)
{
    // After a start at speed the cruise is reached early; slowing down to
    // the end speed needs more than half the leg, and is given it.
    struct Case {
        Leg leg;
        float start_speed, end_speed;
    };
    const Case cases[] = {
        {{54.6652f, 8.23467f, 2.42275f, 714.921f, 0.826432f}, 8.0f, 3.05908f},
        {{80.6116f, 10.3337f, 1.85551f, 383.713f, 0.875082f}, 10.0f, 2.60731f},
        {{56.3645f, 9.25791f, 1.93774f, 19.5946f, 9.98571f}, 9.0f, 1.10116f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.leg.length_m << " m to " << c.end_speed << " m/s");
        SCurve s = plan(c.leg);
        ASSERT_TRUE(s.valid());
        s.set_origin_speed_max(c.start_speed);
        ControlErrorProbe probe;
        s.set_destination_speed_max(c.end_speed);
        EXPECT_TRUE(probe.none());
        expect_arrives(s, c.leg.length_m, c.end_speed);
    }
}

TEST(SCurveTime, InvalidStepsAreRefused)
{
    const float steps[] = {NAN, INFINITY, -INFINITY, -0.01f};
    for (float dt : steps) {
        SCOPED_TRACE(testing::Message() << "dt " << dt);
        SCurve s = plan({100.0f, 5.0f, 2.0f, 50.0f, 5.0f});
        s.advance_time(3.0f);
        ControlErrorProbe probe;
        Vector3<float> pos, vel, accel;
        s.move_from_pos_vel_accel(dt, pos, vel, accel);
        EXPECT_EQ(probe.invalid_arguments(), 1u);
        EXPECT_EQ(s.time(), 3.0f);
        EXPECT_FALSE(s.finished());
        EXPECT_LT(pos.x, 10.0f);
    }
}

TEST(SCurveTime, SmallStepsAddUpOnAVeryLongLeg)
{
    // 10 km at 0.1 m/s takes 100 000 s: past 65 536 s a float time no
    // longer takes a 2.5 ms step on its own.
    SCurve s = plan({10000.0f, 0.1f, 0.5f, 50.0f, 5.0f});
    ASSERT_TRUE(s.valid());
    const float end_s = s.segment(22).end_time;
    ASSERT_GT(end_s, 99000.0f);
    s.advance_time(end_s - 20.0f);
    const float t0 = s.time();
    for (int i = 0; i < 4000; i++) {
        s.advance_time(0.0025f);
    }
    EXPECT_NEAR(double(s.time()) - double(t0), 10.0, 0.01);
    for (int i = 0; i < 8000 && !s.finished(); i++) {
        Vector3<float> pos, vel, accel;
        s.move_from_pos_vel_accel(0.0025f, pos, vel, accel);
    }
    EXPECT_TRUE(s.finished());
}

} // namespace

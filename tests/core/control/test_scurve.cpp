// SCurve: the planned legs against their known segment times and
// positions, the closed forms against a numerical integration of the jerk,
// the limits, the speed changes, the moves along a leg and across a corner,
// and a seeded fuzz of limits and speed changes.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "core/control/SCurve.hpp"
#include "tests/core/ControlErrorProbe.hpp"

namespace {

// Values for calculate_track, in the order in which it takes them after the two end points.
struct Limits {
    float speed_xy, speed_up, speed_down, accel_xy, accel_z, snap, jerk;
};
// A jerk ramp under these limits takes pi·5 / (2·50) = 0.157 s. The expected times, speeds and
// positions of the 100 m and 2 m legs below were worked out from these numbers, so a change here
// invalidates them.
const Limits BASE = {5.0f, 2.5f, 1.5f, 2.0f, 1.0f, 50.0f, 5.0f};

// A leg along x of the given length with the given limits.
SCurve leg_along_x(float length_m, const Limits &l = BASE)
{
    SCurve s;
    s.calculate_track(Vector3<float>(), Vector3<float>(length_m, 0.0f, 0.0f), l.speed_xy,
                      l.speed_up, l.speed_down, l.accel_xy, l.accel_z, l.snap, l.jerk);
    return s;
}

TEST(SCurveCalculatePath, KnownProfiles)
{
    struct Case {
        const char *what;
        float Sm, Jm, V0, Am, Vm, L;
        float Jm_out, tj, t2, t4, t6;
        bool error;
    };
    // In the first case tj = pi·5 / (2·50) = 0.15708, t2 = 2 / 5 - tj = 0.24292 and t4 = 5 / 2 -
    // (2·tj + t2) = 1.94292. A start speed at or above the limit leaves nothing to accelerate: the
    // outputs are 0 without an error, whereas unusable limits give the same zeros and a report.
    const Case cases[] = {
        {"100 m leg, half track", 50, 5, 0, 2, 5, 50, 5, 0.15708f, 0.24292f, 1.94292f, 0.24292f,
         false},
        {"start speed at the limit", 50, 5, 3, 2, 3, 10, 0, 0, 0, 0, 0, false},
        {"start speed above the limit", 50, 5, 4, 2, 3, 10, 0, 0, 0, 0, 0, false},
        {"zero snap", 0, 5, 0, 2, 5, 50, 0, 0, 0, 0, 0, true},
        {"negative jerk", 50, -5, 0, 2, 5, 50, 0, 0, 0, 0, 0, true},
        {"zero acceleration", 50, 5, 0, 0, 5, 50, 0, 0, 0, 0, 0, true},
        {"zero distance", 50, 5, 0, 2, 5, 0, 0, 0, 0, 0, 0, true},
        {"NaN speed limit", 50, 5, 0, 2, NAN, 50, 0, 0, 0, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControlErrorProbe probe;
        float Jm, tj, t2, t4, t6;
        // The outputs are uninitialised before the call, so calculate_path has to set them on
        // rejected input too; the rows of zeros check that.
        SCurve::calculate_path(c.Sm, c.Jm, c.V0, c.Am, c.Vm, c.L, Jm, tj, t2, t4, t6);
        EXPECT_NEAR(Jm, c.Jm_out, 1e-5f);
        EXPECT_NEAR(tj, c.tj, 1e-5f);
        EXPECT_NEAR(t2, c.t2, 1e-5f);
        EXPECT_NEAR(t4, c.t4, 1e-5f);
        EXPECT_NEAR(t6, c.t6, 1e-5f);
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
    }
}

TEST(SCurveCalculatePath, ProfileReachesTheSpeedWithinTheDistance)
{
    // For a sweep of profiles the planned acceleration phase (jerk ramps
    // plus constant parts) never passes Vm, ends without acceleration and,
    // from rest, uses no more than L. (From a start speed the ramp may
    // need more than L; the caller moves such a start back.)
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 2000; i++) {
        const float Sm = 1.0f + 200.0f * u(rng), Jm = 0.5f + 20.0f * u(rng);
        const float Am = 0.2f + 5.0f * u(rng), Vm = 0.2f + 10.0f * u(rng);
        // Even runs start from rest, which the distance check below depends on; odd runs start at
        // up to 0.9 of the speed limit.
        const float V0 = (i % 2 == 0) ? 0.0f : Vm * u(rng) * 0.9f;
        const float L = 0.05f + 100.0f * u(rng);
        SCurve s;
        s.init();
        uint8_t seg = 1;
        float Jo, tj, t2, t4, t6;
        SCurve::calculate_path(Sm, Jm, V0, Am, Vm, L, Jo, tj, t2, t4, t6);
        ASSERT_GE(t2, 0.0f);
        ASSERT_GE(t4, 0.0f);
        // Segment 0 carries the start speed. The first ramp fills segments 1 to 3, the constant
        // acceleration 4 and the falling ramp 5 to 7, with seg carrying the index from call to
        // call, so segment 7 is the end of the phase.
        s.add_segment(seg = 0, 0.0f, SCurve::SegmentType::CONSTANT_JERK, 0, 0, V0, 0);
        s.add_segments_jerk(seg, tj, Jo, t2);
        s.add_segment_const_jerk(seg, t4, 0.0f);
        s.add_segments_jerk(seg, tj, -Jo, t6);
        const SCurve::Segment &end = s.segment(7);
        ASSERT_LE(end.end_vel, Vm * 1.0001f + 1e-4f) << i;
        if (V0 == 0.0f) {
            ASSERT_LE(end.end_pos, L * 1.0001f + 1e-4f) << i;
        }
        ASSERT_NEAR(end.end_accel, 0.0f, 1e-3f * Am + 1e-4f) << i;
    }
}

TEST(SCurve, HundredMetreLeg)
{
    const SCurve s = leg_along_x(100.0f);
    ASSERT_TRUE(s.valid());
    struct Row {
        uint8_t seg;
        float time_s, vel, pos;
    };
    // The acceleration takes 3.0571 s at a mean of 2.5 m/s, which is 7.6427 m. The cruise covers
    // 100 - 2·7.6427 = 84.7146 m in 16.9429 s and ends at 20 s. The deceleration mirrors the start
    // and ends at 23.0571 s.
    const Row rows[] = {
        {7, 3.0570796f, 5.0f, 7.6426991f},
        {15, 20.0f, 5.0f, 92.357300f},
        {22, 23.057080f, 0.0f, 100.0f},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "segment " << int(r.seg));
        EXPECT_NEAR(s.segment(r.seg).end_time, r.time_s, 1e-3f);
        EXPECT_NEAR(s.segment(r.seg).end_vel, r.vel, 1e-4f);
        EXPECT_NEAR(s.segment(r.seg).end_pos, r.pos, 1e-3f);
        EXPECT_NEAR(s.segment(r.seg).end_accel, 0.0f, 1e-6f);
    }
    // The speed-change block is unused.
    for (uint8_t i = 8; i <= 14; i++) {
        EXPECT_EQ(s.segment(i).end_time, s.segment(7).end_time);
    }
}

TEST(SCurve, TwoMetreLegNeverReachesCruise)
{
    const SCurve s = leg_along_x(2.0f);
    ASSERT_TRUE(s.valid());
    // Half of the track is used for speeding up. The speed peaks at 1.519 m/s and the ramps are
    // symmetric, so each metre takes 1 / (1.519 / 2) = 1.3166 s, 2.633 s in all. The cruise,
    // segment 15, has no duration.
    EXPECT_NEAR(s.segment(7).end_pos, 1.0f, 1e-3f);
    EXPECT_NEAR(s.segment(7).end_vel, 1.519f, 2e-3f);
    EXPECT_NEAR(s.segment(15).end_time, s.segment(14).end_time, 1e-5f);
    EXPECT_NEAR(s.segment(22).end_pos, 2.0f, 1e-5f);
    EXPECT_NEAR(s.segment(22).end_time, 2.633f, 2e-3f);
}

TEST(SCurve, DegenerateTracksAndLimits)
{
    struct Case {
        const char *what;
        Vector3<float> destination;
        Limits limits;
        bool error;
    };
    const Limits zero_snap = {5, 2.5f, 1.5f, 2, 1, 0, 5};
    const Limits zero_speed = {0, 0, 0, 2, 1, 50, 5};
    const Limits vertical_zero = {5, 0, 1.5f, 2, 1, 50, 5};
    const Case cases[] = {
        {"zero-length track", Vector3<float>(), BASE, false},
        {"track below epsilon", Vector3<float>(1e-8f, 0, 0), BASE, false},
        {"zero snap", Vector3<float>(10, 0, 0), zero_snap, true},
        {"zero speed", Vector3<float>(10, 0, 0), zero_speed, true},
        {"zero climb speed on a climbing leg", Vector3<float>(10, 0, -3), vertical_zero, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControlErrorProbe probe;
        SCurve s;
        s.calculate_track(Vector3<float>(), c.destination, c.limits.speed_xy, c.limits.speed_up,
                          c.limits.speed_down, c.limits.accel_xy, c.limits.accel_z, c.limits.snap,
                          c.limits.jerk);
        // A curve that cannot be planned is left with its single initial segment: finished, so
        // that nobody waits for it, but not valid. Zero-length tracks get there silently, unusable
        // limits with a report.
        EXPECT_EQ(s.num_segs(), 1);
        EXPECT_TRUE(s.finished());
        EXPECT_FALSE(s.valid());
        float j, a, v, p;
        s.get_jerk_accel_vel_pos_at_time(1.0f, j, a, v, p);
        EXPECT_EQ(j, 0.0f);
        EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(p, 0.0f);
        EXPECT_EQ(probe.invalid_arguments() != 0, c.error);
    }
}

TEST(SCurve, ClosedFormsMatchANumericalIntegrationOfTheJerk)
{
    // Integrate the jerk the curve reports, in double, and compare the
    // acceleration, velocity and position with the curve's own values.
    const float lengths[] = {100.0f, 2.0f, 0.3f};
    // The 100 m leg reaches the cruise speed, the 2 m leg the acceleration limit but not the
    // speed, and the 0.3 m leg neither: building up to 2 m/s² and back takes 0.62 m, more than its
    // half of 0.15 m.
    for (float length : lengths) {
        SCOPED_TRACE(testing::Message() << length << " m");
        const SCurve s = leg_along_x(length);
        ASSERT_TRUE(s.valid());
        const double dt = 1e-5;
        const double t_end = double(s.segment(22).end_time);
        double a = 0.0, v = 0.0, p = 0.0;
        float j0, a0, v0, p0;
        s.get_jerk_accel_vel_pos_at_time(0.0f, j0, a0, v0, p0);
        double j_prev = double(j0);
        double max_err_v = 0.0, max_err_p = 0.0, max_err_a = 0.0;
        for (double t = dt; t <= t_end; t += dt) {
            float jf, af, vf, pf;
            s.get_jerk_accel_vel_pos_at_time(float(t), jf, af, vf, pf);
            // Trapezoidal steps of jerk -> accel, then accel -> vel -> pos.
            const double a_new = a + 0.5 * (j_prev + double(jf)) * dt;
            const double v_new = v + 0.5 * (a + a_new) * dt;
            p += 0.5 * (v + v_new) * dt;
            a = a_new;
            v = v_new;
            j_prev = double(jf);
            // Kept as maxima over the whole leg, so that a deviation on the way shows even if it
            // cancels out by the end.
            max_err_a = std::fmax(max_err_a, std::fabs(a - double(af)));
            max_err_v = std::fmax(max_err_v, std::fabs(v - double(vf)));
            max_err_p = std::fmax(max_err_p, std::fabs(p - double(pf)));
        }
        EXPECT_LT(max_err_a, 2e-3);
        EXPECT_LT(max_err_v, 2e-3);
        EXPECT_LT(max_err_p, 5e-3);
        EXPECT_NEAR(p, double(length), 5e-3);
    }
}

TEST(SCurve, StaysWithinItsLimits)
{
    const SCurve s = leg_along_x(100.0f);
    const float t_end = s.segment(22).end_time;
    float j_prev = 0.0f, p_prev = 0.0f;
    const float dt = 0.001f;
    for (float t = 0.0f; t <= t_end; t += dt) {
        float j, a, v, p;
        s.get_jerk_accel_vel_pos_at_time(t, j, a, v, p);
        // The curve reports jerk, acceleration and speed, which are checked by value. Snap has to
        // be taken from the difference of two jerk samples, so its bound gets a margin of 1%.
        ASSERT_LE(v, 5.0f + 1e-4f) << t;
        ASSERT_GE(v, -1e-4f) << t;
        ASSERT_LE(fabsf(a), 2.0f + 1e-4f) << t;
        ASSERT_LE(fabsf(j), 5.0f + 1e-4f) << t;
        ASSERT_LE(fabsf(j - j_prev) / dt, 50.0f * 1.01f) << t; // snap
        ASSERT_GE(p, p_prev - 3.0f * 7.7e-6f) << t;            // three rounding steps at 100 m
        j_prev = j;
        p_prev = p;
    }
}

TEST(SCurve, KinematicLimitOfADiagonalLeg)
{
    // A climbing leg (negative z in NED is up, positive z uses speed_up).
    SCurve s;
    s.calculate_track(Vector3<float>(), Vector3<float>(10.0f, 0.0f, 10.0f), 5.0f, 2.0f, 3.0f, 2.0f,
                      1.0f, 50.0f, 5.0f);
    // The unit vector has 0.707 in x and in z. The speed is min(5 / 0.707, 2 / 0.707) = 2.83 and
    // the acceleration min(2 / 0.707, 1 / 0.707) = 1.41, so the vertical limit binds both times.
    EXPECT_NEAR(s.vel_max(), 2.0f * sqrtf(2.0f), 1e-5f);
    EXPECT_NEAR(s.accel_max(), sqrtf(2.0f), 1e-5f);
    EXPECT_TRUE(s.valid());
}

TEST(SCurve, OriginSpeed)
{
    SCurve s = leg_along_x(100.0f);
    EXPECT_FLOAT_EQ(s.set_origin_speed_max(10.0f), 5.0f); // held at the cruise speed
    ASSERT_TRUE(s.valid());

    SCurve t = leg_along_x(100.0f);
    // A speed below the cruise is granted as asked and becomes the end speed of segment 0.
    EXPECT_FLOAT_EQ(t.set_origin_speed_max(2.0f), 2.0f);
    ASSERT_TRUE(t.valid());
    EXPECT_FLOAT_EQ(t.segment(0).end_vel, 2.0f);
    float j, a, v, p;
    t.get_jerk_accel_vel_pos_at_time(-1.0f, j, a, v, p);
    EXPECT_FLOAT_EQ(v, 2.0f);
    EXPECT_EQ(p, 0.0f); // clamped, not -2
    EXPECT_NEAR(t.segment(22).end_pos, 100.0f, 1e-4f);

    SCurve incomplete;
    EXPECT_EQ(incomplete.set_origin_speed_max(2.0f), 0.0f);
}

TEST(SCurve, DestinationSpeed)
{
    struct Case {
        float speed, expected_end;
    };
    // A request of 9 is cut to the cruise speed of 5. The end speed changes how the leg slows
    // down, not where it ends: the last position stays 100 m.
    const Case cases[] = {{1.0f, 1.0f}, {3.0f, 3.0f}, {9.0f, 5.0f}, {0.0f, 0.0f}};
    for (const Case &c : cases) {
        SCurve s = leg_along_x(100.0f);
        s.set_destination_speed_max(c.speed);
        ASSERT_TRUE(s.valid()) << c.speed;
        EXPECT_NEAR(s.segment(22).end_vel, c.expected_end, 1e-4f) << c.speed;
        EXPECT_NEAR(s.segment(22).end_pos, 100.0f, 1e-4f) << c.speed;
    }
}

TEST(SCurve, SpeedMaxAfterDecelerationBeganChangesOnlyTheMaximum)
{
    SCurve s = leg_along_x(100.0f);
    // The deceleration of this leg starts at 20 s, so at 21 s the new speed is recorded but the
    // segments stay as planned.
    s.advance_time(21.0f);
    SCurve before = s;
    s.set_speed_max(2.0f, 2.5f, 1.5f);
    EXPECT_FLOAT_EQ(s.vel_max(), 2.0f);
    for (uint8_t i = 0; i < SCurve::SEGMENTS_MAX; i++) {
        EXPECT_EQ(s.segment(i).end_time, before.segment(i).end_time);
        EXPECT_EQ(s.segment(i).end_pos, before.segment(i).end_pos);
    }
}

TEST(SCurve, SpeedMaxWhileDriving)
{
    struct Case {
        const char *what;
        float change_at_s;
        float new_speed;
    };
    // The leg accelerates until 3.06 s and cruises until 20 s, so 1.5 s lies inside the
    // acceleration and 8 s inside the cruise.
    const Case cases[] = {
        {"before the start", 0.0f, 3.0f},
        {"during the acceleration, lower", 1.5f, 3.0f},
        {"during the acceleration, higher", 1.5f, 7.0f},
        {"cruising, lower", 8.0f, 2.0f},
        {"cruising, higher", 8.0f, 6.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SCurve s = leg_along_x(100.0f);
        Vector3<float> pos, vel, accel;
        const float dt = 0.01f;
        float last_pos = 0.0f, last_vel = 0.0f;
        bool changed = false;
        // The cap is 200 s of driving. Even at 2 m/s the 100 m take little more than 50 s, so it
        // is reached only if the curve stops advancing.
        for (int i = 0; i < 20000 && !s.finished(); i++) {
            if (!changed && s.time() >= c.change_at_s) {
                ControlErrorProbe probe;
                s.set_speed_max(c.new_speed, 2.5f, 1.5f);
                ASSERT_TRUE(s.valid());
                ASSERT_TRUE(probe.none());
                changed = true;
            }
            // Zeroed so that the values read below come from this call alone, relative to the
            // origin of the leg.
            pos.zero();
            vel.zero();
            accel.zero();
            s.move_from_pos_vel_accel(dt, pos, vel, accel);
            // The target moves on continuously: no jump in position or speed.
            ASSERT_LE(fabsf(pos.x - last_pos), 7.0f * dt + 1e-3f) << s.time();
            // 7 m/s is the highest speed asked for and 2 m/s² the acceleration limit, so with the
            // rounding margin a step may move 0.071 m and change the speed by 0.021 m/s.
            ASSERT_LE(fabsf(vel.x - last_vel), 2.0f * dt + 1e-3f) << s.time();
            ASSERT_GE(pos.x, last_pos - 1e-4f) << s.time();
            last_pos = pos.x;
            last_vel = vel.x;
        }
        EXPECT_TRUE(s.finished());
        EXPECT_NEAR(last_pos, 100.0f, 1e-2f);
        EXPECT_NEAR(last_vel, 0.0f, 1e-3f);
        // Cruise settles at the new speed, within what the leg allows.
        EXPECT_LE(s.segment(15).end_vel, fmaxf(c.new_speed, 5.0f) + 1e-3f);
    }
}

TEST(SCurve, MovesAlongADiagonalLeg)
{
    // The offset is (30, 40), a track of 50 m. The results are relative to the origin, so the leg
    // ends at (30, 40) and not at the coordinates of the destination.
    const Vector3<float> origin(10.0f, -5.0f, 0.0f), destination(40.0f, 35.0f, 0.0f);
    SCurve s;
    s.calculate_track(origin, destination, 5.0f, 2.5f, 1.5f, 2.0f, 1.0f, 50.0f, 5.0f);
    ASSERT_TRUE(s.valid());
    Vector3<float> pos, vel, accel;
    while (!s.finished()) {
        pos.zero();
        vel.zero();
        accel.zero();
        s.move_from_pos_vel_accel(0.02f, pos, vel, accel);
    }
    EXPECT_NEAR(pos.x, 30.0f, 1e-3f);
    EXPECT_NEAR(pos.y, 40.0f, 1e-3f);
    // Finished once the distance moved reaches the track length, which may
    // be a step before the time runs out.
    EXPECT_LT(s.get_time_remaining(), 0.1f);

    // Relative to the destination the end is the zero vector.
    Vector3<float> to_pos, to_vel, to_accel;
    s.move_to_pos_vel_accel(0.02f, to_pos, to_vel, to_accel);
    EXPECT_NEAR(to_pos.length(), 0.0f, 1e-3f);
}

TEST(SCurve, CornerWithFastWaypointBlendsTheLegs)
{
    // Two 30 m legs with a right-angle corner at (30, 0).
    SCurve prev, cur, next;
    cur.calculate_track(Vector3<float>(), Vector3<float>(30.0f, 0, 0), 5, 2.5f, 1.5f, 2, 1, 50, 5);
    next.calculate_track(Vector3<float>(30.0f, 0, 0), Vector3<float>(30.0f, 30.0f, 0), 5, 2.5f,
                         1.5f, 2, 1, 50, 5);
    // Both legs are given 2 m/s at the corner, so the first need not stop there and the second
    // does not start from rest. prev stays an unplanned curve.
    cur.set_destination_speed_max(2.0f);
    next.set_origin_speed_max(2.0f);
    ASSERT_TRUE(cur.valid());
    ASSERT_TRUE(next.valid());

    const float dt = 0.01f;
    Vector3<float> last_pos;
    bool done = false;
    bool next_started_early = false;
    for (int i = 0; i < 10000 && !done; i++) {
        Vector3<float> pos, vel, accel;
        // With the fast-waypoint flag set, next may start while cur is still running, and pos then
        // contains the motion of both. The call returns true when it is time to hand over to next.
        done = cur.advance_target_along_track(prev, next, 2.0f, 3.0f, true, dt, pos, vel, accel);
        if (next.time() > 0.0f && !cur.finished()) {
            next_started_early = true;
        }
        // Cruising at 5 m/s is 0.05 m per step. The bound of 0.07 m leaves room for two legs
        // moving at once but catches a jump.
        if (i > 0) {
            ASSERT_LT((pos - last_pos).length(), 7.0f * dt) << "step " << i;
        }
        last_pos = pos;
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(next_started_early);
    // Handover happens near the corner.
    EXPECT_LT((last_pos - Vector3<float>(30.0f, 0, 0)).length(), 2.0f * 2.0f);
}

TEST(SCurve, CornerWithoutFastWaypointWaitsForTheEnd)
{
    SCurve prev, cur, next;
    cur.calculate_track(Vector3<float>(), Vector3<float>(20.0f, 0, 0), 5, 2.5f, 1.5f, 2, 1, 50, 5);
    next.calculate_track(Vector3<float>(20.0f, 0, 0), Vector3<float>(20.0f, 20.0f, 0), 5, 2.5f,
                         1.5f, 2, 1, 50, 5);
    bool done = false;
    int steps = 0;
    // The leg needs about 7.06 s, some 706 steps, so the cap is reached only if the curve stops
    // advancing.
    while (!done && steps < 10000) {
        Vector3<float> pos, vel, accel;
        done =
            cur.advance_target_along_track(prev, next, 2.0f, 3.0f, false, 0.01f, pos, vel, accel);
        steps++;
    }
    EXPECT_TRUE(cur.finished());
    // Without the flag next has not been advanced by the time the first leg is done, so its time
    // is still exactly 0.
    EXPECT_EQ(next.time(), 0.0f);
}

// One fuzz step: a random planning call on the curve.
enum class Op { TRACK, ORIGIN, DESTINATION, SPEED, ADVANCE };

float random_limit(std::mt19937 &rng)
{
    // Mostly sensible, sometimes zero, negative, tiny, huge or NaN.
    std::uniform_int_distribution<int> kind(0, 19);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Six of the 20 kinds are unusual and the other 14 fall to the default. A track with seven
    // drawn limits is therefore entirely ordinary in about 0.7^7 = 8% of the draws.
    switch (kind(rng)) {
    case 0:
        return 0.0f;
    case 1:
        return -u(rng) * 10.0f;
    case 2:
        return 1e-7f * u(rng);
    case 3:
        return 1e6f * (1.0f + u(rng));
    case 4:
        return NAN;
    case 5:
        return 1e-3f * (1.0f + u(rng));
    default:
        return 0.1f + 20.0f * u(rng);
    }
}

TEST(SCurve, FuzzNeverLeavesAValidStateWithoutTheError)
{
    std::mt19937 rng(20261221);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // The range has to match the five values of Op, since the number drawn is cast to it; an added
    // operation needs a wider range.
    std::uniform_int_distribution<int> op_pick(0, 4);
    int changes_on_planned_legs = 0, rejected = 0;
    for (int run = 0; run < 300; run++) {
        SCurve s;
        for (int step = 0; step < 60; step++) {
            // Taken before the operation, because losing a plan is judged differently from never
            // having had one.
            const bool was_complete = s.num_segs() == SCurve::SEGMENTS_MAX;
            ControlErrorProbe probe;
            // Step 0 plans a track, so that later operations have a leg to work on if the drawn
            // limits allow one.
            const Op op = step == 0 ? Op::TRACK : static_cast<Op>(op_pick(rng));
            bool degenerate_track = false;
            switch (op) {
            case Op::TRACK: {
                // About 10% of the tracks are scaled by 1e-3 and 9% by 1e4. At 1e-3 the squared
                // length is at most 5.1e-7, so some tracks fall below FLT_EPSILON (1.19e-7) and
                // count as zero length.
                const float scale = u(rng) < 0.1f ? 1e-3f : (u(rng) < 0.1f ? 1e4f : 100.0f);
                const Vector3<float> dest((u(rng) - 0.5f) * scale, (u(rng) - 0.5f) * scale,
                                          (u(rng) - 0.5f) * scale * 0.2f);
                degenerate_track = dest.length_squared() < FLT_EPSILON;
                s.calculate_track(Vector3<float>(), dest, random_limit(rng), random_limit(rng),
                                  random_limit(rng), random_limit(rng), random_limit(rng),
                                  random_limit(rng), random_limit(rng));
                break;
            }
            case Op::ORIGIN:
                s.set_origin_speed_max(random_limit(rng));
                break;
            case Op::DESTINATION:
                s.set_destination_speed_max(random_limit(rng));
                break;
            case Op::SPEED:
                s.set_speed_max(random_limit(rng), random_limit(rng), random_limit(rng));
                break;
            case Op::ADVANCE:
                s.advance_time(u(rng) * 5.0f);
                break;
            }
            if (was_complete && op != Op::TRACK && op != Op::ADVANCE) {
                changes_on_planned_legs++;
            }
            // Two states are accepted after an operation: all SEGMENTS_MAX segments and valid, or
            // the single initial segment and finished. A half-built curve fails one of the two
            // branches.
            const bool complete = s.num_segs() == SCurve::SEGMENTS_MAX;
            if (complete) {
                ASSERT_TRUE(s.valid()) << "run " << run << " step " << step;
                // The leg ends at its destination, never beyond it.
                const float length = s.track().length();
                ASSERT_LE(s.segment(22).end_pos, length + 1e-5f * fmaxf(1.0f, length))
                    << "run " << run << " step " << step << " op " << int(op);
            } else {
                // Incomplete: either never planned or reset by init().
                ASSERT_EQ(s.num_segs(), 1);
                ASSERT_TRUE(s.finished());
                // A new plan of a zero-length track is the one silent way.
                if (was_complete && !degenerate_track) {
                    ASSERT_GT(probe.invalid_arguments(), 0u)
                        << "run " << run << " step " << step << " op " << int(op);
                    // New tracks are left out, so this counts the speed changes that cost a curve
                    // its plan.
                    rejected += op != Op::TRACK ? 1 : 0;
                }
            }
            // Evaluation anywhere is finite and the position monotone.
            float p_prev = 0.0f;
            const float t_end = complete ? s.segment(22).end_time : 1.0f;
            // k / 20 runs from -0.1 to 1.1, so the curve is also sampled before its start and past
            // its end.
            for (int k = -2; k <= 22; k++) {
                float j, a, v, p;
                s.get_jerk_accel_vel_pos_at_time(t_end * float(k) / 20.0f, j, a, v, p);
                ASSERT_TRUE(std::isfinite(j) && std::isfinite(a) && std::isfinite(v) &&
                            std::isfinite(p));
                // The step back allowed for rounding grows with the distance: 1 mm up to 1 m, 0.1%
                // beyond.
                ASSERT_GE(p, p_prev - 1e-3f * fmaxf(1.0f, p_prev));
                p_prev = p;
            }
        }
    }
    // The sweep must actually exercise the replanning of driven legs.
    RecordProperty("speed_changes_on_planned_legs", changes_on_planned_legs);
    RecordProperty("rejected_speed_changes", rejected);
    // Guards against a sweep that passes by testing nothing: if the random limits left nearly all
    // curves unplanned, the checks on planned legs would seldom run.
    EXPECT_GT(changes_on_planned_legs, 1000);
}

} // namespace

namespace {

TEST(SCurveRobustness, LongLegWhoseLastSegmentRoundsDownIsValid)
{
    // At 110 m one unit in the last place is 7.6e-6 m, more than
    // FLT_EPSILON: the last segment of this leg ends 8e-6 m "before" the
    // one ahead of it by rounding alone.
    const Limits l = {3.93391f, 2.0f, 2.0f, 1.02358f, 1.0f, 71.507f, 1.21058f};
    ControlErrorProbe probe;
    // A validity check with a fixed tolerance of FLT_EPSILON would refuse this leg, so the
    // tolerance has to grow with the position.
    const SCurve s = leg_along_x(110.943f, l);
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(probe.none());
}

TEST(SCurveRobustness, SpeedChangeThatCannotFitTheCruiseIsDropped)
{
    // Long jerk ramps (jerk/snap 3.4 s): speeding up from 1.06 m/s during
    // the cruise would need more than half the cruise and run past the
    // destination at speed; the cruise speed stays instead.
    const Limits l = {1.06422f, 2.0f, 2.0f, 0.852784f, 1.0f, 4.90013f, 16.6629f};
    SCurve s = leg_along_x(61.7056f, l);
    ASSERT_TRUE(s.valid());
    // The request is held at the cruise speed of 1.06 m/s, so the leg runs at that speed from the
    // start. After 13.9 s it is about 14.8 m along, well inside the cruise.
    s.set_origin_speed_max(5.0f);
    s.advance_time(13.8932f);
    ControlErrorProbe probe;
    s.set_speed_max(6.71803f, 2.0f, 2.0f);
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(probe.none());
    EXPECT_LE(s.segment(22).end_pos, 61.7056f + 1e-3f);
    EXPECT_NEAR(s.segment(22).end_vel, 0.0f, 1e-6f);
    // Segment 14 ends the speed-change block, so the old cruise speed there shows that the change
    // was dropped.
    EXPECT_NEAR(s.segment(14).end_vel, 1.06422f, 1e-4f);
}

TEST(SCurveRobustness, EndSpeedWhoseRampsCannotFitStopsByTheDestination)
{
    // Mirrored from 4.34 m/s the ramps of these limits need more than half
    // the leg; the deceleration is planned from rest instead of running
    // 68 m past the destination.
    const Limits l = {8.28684f, 2.0f, 2.0f, 8.26616f, 1.0f, 3.46807f, 8.35686f};
    SCurve s = leg_along_x(48.0651f, l);
    ASSERT_TRUE(s.valid());
    s.advance_time(2.63419f);
    ControlErrorProbe probe;
    s.set_destination_speed_max(4.34128f);
    EXPECT_TRUE(s.valid());
    EXPECT_TRUE(probe.none());
    EXPECT_LE(s.segment(22).end_pos, 48.0651f + 1e-3f);
    // Just an upper bound: the requested end speed is a maximum, and the leg may arrive slower.
    EXPECT_LE(s.segment(22).end_vel, 4.34128f);
}

TEST(SCurveRobustness, BadSpeedRequestsKeepThePlan)
{
    struct Case {
        const char *what;
        int which; // 0 origin, 1 destination, 2 cruise
        float speed;
    };
    const Case cases[] = {
        {"negative origin speed", 0, -2.0f}, {"NaN origin speed", 0, NAN},
        {"negative end speed", 1, -1.0f},    {"infinite end speed", 1, INFINITY},
        {"NaN cruise speed", 2, NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SCurve s = leg_along_x(100.0f);
        ControlErrorProbe probe;
        if (c.which == 0) {
            // The 0 answers the refused request and does not describe the plan, which is still in
            // place.
            EXPECT_EQ(s.set_origin_speed_max(c.speed), 0.0f);
        } else if (c.which == 1) {
            s.set_destination_speed_max(c.speed);
        } else {
            s.set_speed_max(c.speed, 2.5f, 1.5f);
        }
        // One report per request. Segment 15 still ending at 20 s shows that the cruise of the 100
        // m leg was not replanned.
        EXPECT_EQ(probe.invalid_arguments(), 1u);
        EXPECT_TRUE(s.valid());
        EXPECT_NEAR(s.segment(15).end_time, 20.0f, 1e-3f);
    }
}

} // namespace

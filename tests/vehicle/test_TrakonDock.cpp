// Dock on the booted board with a fixed origin and a placed estimate (the
// board has no sensors), its target fed as a companion computer's
// LANDING_TARGET 12 m ahead: entry refused without an acquired target and
// with heading correction but no docking direction, each with its text;
// accepted once the estimator has settled, in reverse for a backwards
// sensor; docking completes within the stopping distance and the speed
// falls off near a dock off to the side, as the slow-down's factors give
// for the placements worked here.
#include "core/common/HK_LocationContext.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>

namespace {

using trakon_test::TrakonFixture;

struct FixedOrigin final : HK_LocationContext {
    Location origin{-350000000, 1490000000, 0, Location::AltFrame::ABSOLUTE};
    bool get_home(Location &home) const override
    {
        home = origin;
        return true;
    }
    bool get_origin(Location &o) const override
    {
        o = origin;
        return true;
    }
};

class TrakonDock : public TrakonFixture {
protected:
    FixedOrigin context;
    void place(Trakon &t, float north_m, float east_m, float yaw_rad)
    {
        VT_AttitudeControl::Inputs in;
        in.have_location = true;
        in.location = context.origin;
        in.location.offset(north_m, east_m);
        in.have_position = true;
        in.pos_north_m = north_m;
        in.pos_east_m = east_m;
        in.have_velocity = true;
        in.yaw_rad = yaw_rad;
        t.control.set_inputs(in);
    }
    uint32_t last_sent_ms = 0;
    // The dock straight along the sensor's boresight at dist_m, at 50 Hz.
    void send_target(Trakon &t, float dist_m)
    {
        const uint32_t now = HK_HAL::millis();
        if (last_sent_ms != 0 && now - last_sent_ms < 20) {
            return;
        }
        last_sent_ms = now;
        mavlink_landing_target_t p{};
        p.frame = 12;
        p.position_valid = 1;
        p.z = dist_m;
        p.distance = dist_m;
        mavlink_message_t msg{};
        (void)mavlink_msg_landing_target_encode(1, 191, &msg, &p);
        t.precland.handle_msg(msg, HK_HAL::millis());
    }
};

TEST_F(TrakonDock, EntryNeedsAnAcquiredTargetAndADirectionForCorrection)
{
    defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\nPLND_ENABLED 1\nPLND_TYPE 1\n"
                "DOCK_HDG_CORR_EN 1\n";
    bool early = true, no_dir = true, with_dir = false;
    size_t early_texts = 0;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000) {
            send_target(t, 12.0f);
        }
        if (now >= 4100 && early_texts == 0 && early) {
            early = t.set_mode(Mode::Number::DOCK, ModeReason::GCS_COMMAND);
            early_texts = count_text("Dock: target not acquired");
        }
        if (now >= 7000 && !with_dir) {
            no_dir = t.set_mode(Mode::Number::DOCK, ModeReason::GCS_COMMAND);
            t.mode_dock.params.dir.set(0.0f);
            with_dir = t.set_mode(Mode::Number::DOCK, ModeReason::GCS_COMMAND);
            (void)t.set_mode(Mode::Number::HOLD, ModeReason::GCS_COMMAND);
        }
    };
    run(7500000);
    EXPECT_FALSE(early);
    EXPECT_EQ(early_texts, 1U);
    EXPECT_FALSE(no_dir);
    EXPECT_EQ(count_text("Dock: Set DOCK_DIR or disable heading correction"), 1U);
    EXPECT_TRUE(with_dir);
    EXPECT_EQ(count_text("PrecLand: Init Complete"), 1U);
}

struct SlowCase {
    const char *name;
    // The vehicle's place and heading; the dock is where the estimator
    // put it (12 m ahead of the origin, north).
    float north_m, east_m, yaw_deg;
    float desired;
    float expected;
};

TEST_F(TrakonDock, SpeedFallsOffNearADockOffToTheSide)
{
    defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\nPLND_ENABLED 1\nPLND_TYPE 1\n"
                "ATC_ACCEL_MAX 1\nATC_DECEL_MAX 1\nWP_ACCEL 0\n";
    // Dock at (12, 0). Factors by hand: lateral min(|lat cm| / 20, 1);
    // distance 1 - (forward m - 5) / 10 in 0..1; speed |v| (1 - l d), at
    // least 0.5, at most sqrt(2 x 1 m/s² x |distance - 0.3|).
    const SlowCase cases[] = {
        // 9 m short, straight ahead: no lateral part; the stop bound is
        // sqrt(17.4) = 4.17.
        {"straight, far", 3.0f, 0.0f, 0.0f, 2.0f, 2.0f},
        // 2 m short, 10 cm to the right: l 0.5, d 1, 2 x 0.5 = 1; bound
        // sqrt(2 x 1.7) = 1.84 (distance 2.0025).
        {"close, off to the side", 10.0f, -0.1f, 0.0f, 2.0f, 1.0f},
        // Heading east with the dock 2 m north: all of it lateral, l 1,
        // forward 0 so d 1: the floor 0.5.
        {"beside it", 10.0f, 0.0f, 90.0f, 2.0f, 0.5f},
        // Slow speeds are left as they are.
        {"already slow", 10.0f, -0.1f, 0.0f, 0.3f, 0.3f},
        // 0.5 m short: the stop bound sqrt(2 x 0.2) = 0.632 caps it.
        {"about to stop", 11.5f, 0.0f, 0.0f, 2.0f, 0.6324555f},
    };
    bool entered = false, done = false;
    float got[sizeof(cases) / sizeof(cases[0])] = {};
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now >= 4000 && now < 7000) {
            Location::set_context(&context);
            place(t, 0.0f, 0.0f, 0.0f);
            send_target(t, 12.0f);
            Location::set_context(&t.ahrs);
        }
        if (now >= 7000 && !done) {
            done = true;
            Location::set_context(&context);
            place(t, 0.0f, 0.0f, 0.0f);
            entered = t.set_mode(Mode::Number::DOCK, ModeReason::GCS_COMMAND);
            for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
                const SlowCase &c = cases[i];
                place(t, c.north_m, c.east_m, c.yaw_deg * 0.017453292f);
                got[i] = t.mode_dock.apply_slowdown(c.desired);
            }
            (void)t.set_mode(Mode::Number::HOLD, ModeReason::GCS_COMMAND);
            Location::set_context(&t.ahrs);
        }
    };
    run(7500000);
    ASSERT_TRUE(entered);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NEAR(got[i], cases[i].expected, 0.03f);
    }
    EXPECT_EQ(count_text("Dock: Docking complete"), 0U);
}

// Docking with a rear sensor that sees the dock dist_m behind: whether
// the first update completes it, and whether entry set reverse.
struct DockRun {
    bool entered = false;
    bool reversed = false;
    bool complete = false;
};

class TrakonDockRear : public TrakonDock {
protected:
    DockRun dock_at(float dist_m)
    {
        defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\nPLND_ENABLED 1\n"
                    "PLND_TYPE 1\nPLND_ORIENT 4\n";
        DockRun r;
        bool done = false;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (now >= 4000 && !done) {
                Location::set_context(&context);
                place(t, 0.0f, 0.0f, 0.0f);
                send_target(t, dist_m);
                if (now >= 7000) {
                    done = true;
                    t.precland.update(0, false);
                    r.entered = t.set_mode(Mode::Number::DOCK, ModeReason::GCS_COMMAND);
                    r.reversed = t.pos_control.get_reversed();
                    t.mode_dock.update();
                    r.complete = t.mode_dock.reached_destination();
                    (void)t.set_mode(Mode::Number::HOLD, ModeReason::GCS_COMMAND);
                }
                Location::set_context(&t.ahrs);
            }
        };
        run(7500000);
        return r;
    }
};

TEST_F(TrakonDockRear, NotDockedOutsideTheStoppingDistance)
{
    const DockRun r = dock_at(0.4f);
    ASSERT_TRUE(r.entered);
    EXPECT_TRUE(r.reversed);
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(count_text("Dock: Docking complete"), 0U);
}

TEST_F(TrakonDockRear, DockedWithinTheStoppingDistance)
{
    const DockRun r = dock_at(0.2f);
    ASSERT_TRUE(r.entered);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(count_text("Dock: Docking complete"), 1U);
}

} // namespace

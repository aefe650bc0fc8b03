// Circle's centre and speed on the booted board with a fixed origin and
// a placed estimate (the board has no sensors): entered directly it
// circles, and reports, where the vehicle stands, not an older centre;
// a centre given with a small radius cuts the speed to what that turn can
// carry, with the same text as entry.
#include "core/common/HK_LocationContext.hpp"
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>
#include <cstdio>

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

class TrakonCircle : public TrakonFixture {
protected:
    FixedOrigin context;
    // The estimate the modes read: at north_m, east_m from the origin,
    // at rest.
    void place(Trakon &t, float north_m, float east_m)
    {
        VT_AttitudeControl::Inputs in;
        in.have_location = true;
        in.location = context.origin;
        in.location.offset(north_m, east_m);
        in.have_position = true;
        in.pos_north_m = north_m;
        in.pos_east_m = east_m;
        in.have_velocity = true;
        t.control.set_inputs(in);
    }
};

TEST_F(TrakonCircle, EnteredDirectlyTheCentreIsWhereTheVehicleStands)
{
    defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\n";
    Location first, second, reported_first, reported_second;
    bool entered_first = false, entered_second = false;
    each_loop = [&](Trakon &t) {
        const uint32_t now = HK_HAL::millis();
        if (now < 4000 || now >= 4020) {
            return;
        }
        Location::set_context(&context);
        place(t, 30.0f, -40.0f);
        first = t.control.inputs().location;
        entered_first = t.set_mode(Mode::Number::CIRCLE, ModeReason::GCS_COMMAND);
        (void)t.mode_circle.get_desired_location(reported_first);
        (void)t.set_mode(Mode::Number::HOLD, ModeReason::GCS_COMMAND);
        // Entered again 100 m away: the centre moves with the vehicle.
        place(t, 130.0f, -40.0f);
        second = t.control.inputs().location;
        entered_second = t.set_mode(Mode::Number::CIRCLE, ModeReason::GCS_COMMAND);
        (void)t.mode_circle.get_desired_location(reported_second);
        (void)t.set_mode(Mode::Number::HOLD, ModeReason::GCS_COMMAND);
        Location::set_context(&t.ahrs);
    };
    run(5000000);
    ASSERT_TRUE(entered_first);
    ASSERT_TRUE(entered_second);
    EXPECT_EQ(reported_first.lat, first.lat);
    EXPECT_EQ(reported_first.lng, first.lng);
    EXPECT_EQ(reported_second.lat, second.lat);
    EXPECT_EQ(reported_second.lng, second.lng);
}

TEST_F(TrakonCircle, ASmallCentreRadiusCutsTheSpeed)
{
    // CIRC_SPEED 5 on the 20 m default circle is within sqrt(0.6 g 20)
    // = 10.8 m/s; a centre given with radius r caps it at sqrt(0.6 g r)
    // (ATC_TURN_MAX_G 0.6), or keeps it where that is faster.
    const struct {
        float radius_m;
        float expected_m_s;
        bool text;
    } CASES[] = {
        {2.0f, float(std::sqrt(0.6 * 9.80665 * 2.0)), true}, // 3.43 m/s
        {3.0f, float(std::sqrt(0.6 * 9.80665 * 3.0)), true}, // 4.20 m/s
        {10.0f, 5.0f, false},                                // 7.67 m/s allowed
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.radius_m);
        TearDown();
        SetUp();
        defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\nCIRC_SPEED 5\n";
        bool entered = false, centred = false;
        float speed = 0.0f, psc_speed = 0.0f;
        size_t texts_before = 0;
        each_loop = [&](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            if (now < 4000 || now >= 4020) {
                return;
            }
            Location::set_context(&context);
            place(t, 0.0f, 0.0f);
            entered = t.set_mode(Mode::Number::CIRCLE, ModeReason::GCS_COMMAND);
            texts_before = trakon_test::texts().size();
            Location centre = context.origin;
            centre.offset(0.0f, 5.0f);
            centred = t.mode_circle.set_center(centre, c.radius_m, false);
            speed = t.mode_circle.speed();
            psc_speed = t.pos_control.get_speed_max();
            (void)t.set_mode(Mode::Number::HOLD, ModeReason::GCS_COMMAND);
            Location::set_context(&t.ahrs);
        };
        run(5000000);
        ASSERT_TRUE(entered);
        ASSERT_TRUE(centred);
        EXPECT_NEAR(speed, c.expected_m_s, 1e-3f);
        EXPECT_NEAR(psc_speed, c.expected_m_s, 1e-3f);
        char want[48];
        snprintf(want, sizeof(want), "Circle: max speed is %4.1f", double(c.expected_m_s));
        bool found = false;
        for (size_t i = texts_before; i < trakon_test::texts().size(); i++) {
            found |= trakon_test::texts()[i].text == want && trakon_test::texts()[i].severity == 4;
        }
        EXPECT_EQ(found, c.text) << want;
    }
}

} // namespace

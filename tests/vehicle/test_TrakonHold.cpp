// Hold on the booted board with a placed estimate (the board has no
// sensors): a balance bot rolling forward in Hold is asked to lean back
// against its speed, by the speed loop's throttle for zero speed turned
// into a lean, while a rover in Hold asks for no throttle at all.
#include "tests/scenario/VehicleFixture.hpp"

#include <cmath>

namespace {

using trakon_test::TrakonFixture;

constexpr float RAD_TO_DEG = 57.29578f;

class TrakonHold : public TrakonFixture {
protected:
    // Upright, heading north; rolling north at speed_m_s when given.
    static void place(Trakon &t, bool have_velocity, float speed_m_s)
    {
        VT_AttitudeControl::Inputs in;
        in.have_velocity = have_velocity;
        in.vel_north_m_s = speed_m_s;
        t.control.set_inputs(in);
    }
    // Armed in Hold from 4 s, the estimate placed every loop; the desired
    // pitch (deg) and the throttle asked of the mixer 1.5 s later.
    void hold_from_4s(bool have_velocity, float speed_m_s)
    {
        defaults += "ARMING_CHECK 0\nFS_EKF_ACTION 0\nFS_THR_ENABLE 0\n";
        each_loop = [this, have_velocity, speed_m_s](Trakon &t) {
            const uint32_t now = HK_HAL::millis();
            place(t, have_velocity, speed_m_s);
            if (now >= 4000 && now < 4100 && !t.arming.armed_flag()) {
                (void)t.arming.arm(HK_Arming::Method::MAVLINK);
                (void)t.set_mode(Mode::Number::HOLD, ModeReason::GCS_COMMAND);
            }
            if (now >= 5500 && !sampled) {
                sampled = true;
                armed = t.arming.armed_flag();
                desired_pitch_deg = t.control.get_desired_pitch() * RAD_TO_DEG;
                throttle = t.motors.get_throttle();
            }
        };
        run(5600000);
    }
    bool sampled = false;
    bool armed = false;
    float desired_pitch_deg = NAN;
    float throttle = NAN;
};

TEST_F(TrakonHold, ABalanceBotLeansBackAgainstItsSpeed)
{
    // At 1 m/s the speed loop's target falls to 0 at ATC_ACCEL_MAX
    // (1 m/s^2) in the first second, with the cruise feed-forward
    // CRUISE_THROTTLE / CRUISE_SPEED = 0.5 / 2 per m/s of it; 1.5 s in the
    // error is -1 m/s: P 0.2 x -1 = -0.2, I 0.2 x the error's integral
    // (-0.5 over the ramp, -0.5 since) = -0.2, so a throttle of -0.4, which
    // the balance bot turns into a lean of 0.4 x BAL_PITCH_MAX (10 deg)
    // back: +4 deg, nose up. (The error's 10 Hz filter delays the integral
    // by 16 ms: 0.003 of throttle.)
    defaults += "FRAME_CLASS 3\n";
    hold_from_4s(true, 1.0f);
    ASSERT_TRUE(armed);
    EXPECT_NEAR(desired_pitch_deg, 4.0f, 0.3f);
}

TEST_F(TrakonHold, WithoutASpeedOrOnARoverHoldAsksNoThrottle)
{
    const struct {
        const char *frame_class;
        bool have_velocity;
        float desired_pitch_deg; // NAN: no pitch loop (a rover)
    } CASES[] = {
        // A balance bot with no speed estimate balances upright (the trim).
        {"FRAME_CLASS 3\n", false, 0.0f},
        {"FRAME_CLASS 1\n", true, NAN},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.frame_class);
        TearDown();
        SetUp();
        defaults += c.frame_class;
        sampled = false;
        hold_from_4s(c.have_velocity, 1.0f);
        ASSERT_TRUE(armed);
        if (std::isnan(c.desired_pitch_deg)) {
            EXPECT_EQ(throttle, 0.0f);
        } else {
            EXPECT_NEAR(desired_pitch_deg, c.desired_pitch_deg, 1e-4f);
        }
    }
}

} // namespace

// The sailboat on fake neighbours (wind, yaw, clock, the speed and heel
// controllers): the heading on an indirect route with the wind from 0 rad,
// the tack's gap, time-out and motor assist, the sail positions against
// values worked by hand from the sail geometry, and the motor states.
#include "vehicle/sailboat/Sailboat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr float DEG = 0.017453292f;

class FakeSail : public SailboatServices {
public:
    uint32_t ms = 10000;
    float apparent = 0.0f;
    float true_wind = 0.0f;
    float wind_speed = 5.0f;
    bool tack = false;
    bool speed_sensor = false;
    float yaw = 0.0f;
    float xtrack = 0.0f;
    float throttle = 0.3f;
    float heel_out = 0.0f;
    bool motor = true;
    float mast = 0.0f;
    std::vector<std::string> texts;
    bool have_speed = true;
    float speed = 0.0f;
    bool autopilot = false;
    float bearing = 0.0f;

    bool forward_speed(float &s) override
    {
        s = speed;
        return have_speed;
    }
    bool autopilot_mode() override { return autopilot; }
    float wp_bearing_rad() override { return bearing; }
    uint32_t millis() override { return ms; }
    float apparent_wind_rad() override { return apparent; }
    float true_wind_rad() override { return true_wind; }
    float true_wind_speed_m_s() override { return wind_speed; }
    bool current_tack() override { return tack; }
    bool wind_speed_sensor() override { return speed_sensor; }
    float yaw_rad() override { return yaw; }
    float crosstrack_m() override { return xtrack; }
    float throttle_out_speed(float) override { return throttle; }
    float sail_out_from_heel(float) override { return heel_out; }
    bool has_motor() override { return motor; }
    float mast_output() override { return mast; }
    void send_text(uint8_t severity, const char *text) override
    {
        texts.push_back(std::to_string(severity) + " " + text);
    }
};

class SailboatTest : public ::testing::Test {
protected:
    FakeSail fake;
    Sailboat sail;
    void SetUp() override
    {
        sail.enable_param().set(1);
        sail.set_services(&fake);
        sail.init();
    }
};

TEST_F(SailboatTest, HeadingOnAnIndirectRouteWithTheWindFromNorth)
{
    struct Case {
        bool starboard;
        float heading_deg;
        float apparent_rad;
        float want_deg;
        bool tacks;
    };
    const Case cases[] = {
        // Inside the no-go zone: close-hauled on the current tack.
        {false, 10.0f, 0.5f, 45.0f, false},
        {true, 10.0f, 0.5f, 315.0f, false},
        // A sailable heading on the tack it asks for stays.
        {false, 90.0f, 0.5f, 90.0f, false},
        // On the other tack it starts a tack to the port heading (the boat
        // heads 315°, far from it) ...
        {true, 90.0f, 0.5f, 45.0f, true},
        // ... unless the apparent wind is so far aft that the course is
        // sailable as it is (|d| + |apparent| >= pi).
        {true, 90.0f, 1.6f, 90.0f, false},
    };
    for (const Case &c : cases) {
        FakeSail f;
        f.tack = c.starboard;
        f.apparent = c.apparent_rad;
        f.yaw = 315.0f * DEG;
        Sailboat s;
        s.enable_param().set(1);
        s.set_services(&f);
        s.init();
        const float got = s.calc_heading(c.heading_deg * 100.0f);
        EXPECT_NEAR(got, c.want_deg * 100.0f, 1.0f) << c.heading_deg << " " << c.starboard;
        EXPECT_EQ(s.tacking(), c.tacks) << c.heading_deg << " " << c.starboard;
        EXPECT_EQ(f.texts.size(), c.tacks ? 1u : 0u);
        if (c.tacks) {
            EXPECT_EQ(f.texts[0], "6 Sailboat: Tacking");
        }
    }
}

TEST_F(SailboatTest, IndirectRouteWithinTheNoGoZoneAndTenDegrees)
{
    const struct {
        float heading_deg;
        bool indirect;
    } cases[] = {{0.0f, true}, {54.0f, true}, {-54.0f, true}, {56.0f, false}, {180.0f, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(sail.use_indirect_route(c.heading_deg * 100.0f), c.indirect) << c.heading_deg;
    }
    EXPECT_TRUE(sail.set_motor_state(Sailboat::UseMotor::ALWAYS));
    EXPECT_FALSE(sail.use_indirect_route(0.0f)) << "a motor always on needs no tacks";
}

TEST_F(SailboatTest, TackEndsWhenReachedAndTheNextWaitsFiveSeconds)
{
    // Port tack heading 45°; a request turns it to starboard (315°).
    fake.tack = false;
    fake.yaw = 45.0f * DEG;
    sail.handle_tack_request_auto();
    EXPECT_NEAR(sail.calc_heading(0.0f), 31500.0f, 1.0f);
    ASSERT_TRUE(sail.tacking());
    fake.ms += 2000;
    fake.yaw = 310.0f * DEG; // within 10°: done
    (void)sail.calc_heading(0.0f);
    EXPECT_FALSE(sail.tacking());
    const uint32_t cleared = fake.ms;
    fake.tack = true;
    struct Case {
        uint32_t after_ms;
        bool tacks;
    };
    for (const Case &c : {Case{4900, false}, Case{5100, true}}) {
        fake.ms = cleared + c.after_ms;
        sail.handle_tack_request_auto();
        (void)sail.calc_heading(0.0f);
        EXPECT_EQ(sail.tacking(), c.tacks) << c.after_ms;
    }
    EXPECT_EQ(fake.texts.size(), 2u);
}

TEST_F(SailboatTest, ASlowTackTimesOutOrGetsTheMotor)
{
    struct Case {
        bool motor;
        uint32_t at_ms;
        bool tacking;
        float throttle;
    };
    // Without a motor the tack gives up after 5 s; with the motor assisting
    // it may take up to 15 s, the throttle helping.
    const Case cases[] = {{false, 4000, true, 0.0f},
                          {false, 5100, false, 0.0f},
                          {true, 5100, true, 30.0f},
                          {true, 14900, true, 30.0f},
                          {true, 15100, false, 0.0f}};
    for (const Case &c : cases) {
        FakeSail f;
        f.motor = c.motor;
        f.yaw = 45.0f * DEG;
        Sailboat s;
        s.enable_param().set(1);
        s.set_services(&f);
        s.init();
        s.handle_tack_request_auto();
        (void)s.calc_heading(0.0f);
        ASSERT_TRUE(s.tacking());
        const uint32_t t0 = f.ms;
        for (uint32_t t = 100; t <= c.at_ms; t += 100) {
            f.ms = t0 + t;
            (void)s.calc_heading(0.0f);
        }
        EXPECT_EQ(s.tacking(), c.tacking) << c.motor << " " << c.at_ms;
        float thr, main, wing, mast;
        s.get_throttle_and_mainsail_out(1.0f, thr, main, wing, mast);
        EXPECT_NEAR(thr, c.throttle, 1e-4f) << c.motor << " " << c.at_ms;
        const bool timed_out =
            !f.texts.empty() && f.texts.back() == "6 Sailboat: Tacking timed out";
        EXPECT_EQ(timed_out, !c.tacking) << c.motor << " " << c.at_ms;
    }
}

TEST_F(SailboatTest, SailPositionsFromTheApparentWindAndHeel)
{
    // SAIL_ANGLE_MIN 0, MAX 90, IDEAL 25. The sail sits IDEAL off the
    // wind: at 90° apparent that is 65° of 90° (72.2 %); the mast turns
    // by the same angle; heel adds its let-out to the mainsail, takes it
    // off the wingsail and brings the mast toward the wind's own angle.
    struct Case {
        float wind_deg;
        float speed;
        float heel;
        float mast_out;
        float main, wing, mast;
    };
    const float k = 100.0f / 90.0f;
    const Case cases[] = {
        {90.0f, 1.0f, 0.0f, 0.0f, 65.0f * k, 100.0f, 65.0f * k},
        {-90.0f, 1.0f, 0.0f, 0.0f, 65.0f * k, -100.0f, -65.0f * k},
        {90.0f, 1.0f, 0.5f, 0.0f, 100.0f, 50.0f, 77.5f * k},
        // 95° is beyond SAIL_ANGLE_MAX: fully out.
        {120.0f, 1.0f, 0.0f, 0.0f, 100.0f, 100.0f, 100.0f},
        // Running: the mast stays on its side.
        {150.0f, 1.0f, 0.0f, -10.0f, 100.0f, 100.0f, -100.0f},
        {150.0f, 1.0f, 0.0f, 10.0f, 100.0f, 100.0f, 100.0f},
        // Closer than the ideal angle: sheeted in, mast centred.
        {20.0f, 1.0f, 0.0f, 0.0f, 0.0f, 100.0f, 0.0f},
        // No speed wanted: let out, the wingsail backed.
        {90.0f, 0.0f, 0.0f, 0.0f, 100.0f, -100.0f, 0.0f},
    };
    for (const Case &c : cases) {
        fake.apparent = c.wind_deg * DEG;
        fake.heel_out = c.heel;
        fake.mast = c.mast_out;
        float thr, main, wing, mast;
        sail.get_throttle_and_mainsail_out(c.speed, thr, main, wing, mast);
        EXPECT_NEAR(thr, 0.0f, 1e-5f) << c.wind_deg;
        EXPECT_NEAR(main, c.main, 0.01f) << c.wind_deg << " heel " << c.heel;
        EXPECT_NEAR(wing, c.wing, 0.01f) << c.wind_deg << " heel " << c.heel;
        EXPECT_NEAR(mast, c.mast, 0.01f) << c.wind_deg << " heel " << c.heel;
    }
}

TEST_F(SailboatTest, MotorStates)
{
    float thr, main, wing, mast;
    ASSERT_TRUE(sail.set_motor_state(Sailboat::UseMotor::ALWAYS));
    fake.apparent = 90.0f * DEG;
    sail.get_throttle_and_mainsail_out(1.0f, thr, main, wing, mast);
    EXPECT_NEAR(thr, 30.0f, 1e-4f);
    EXPECT_EQ(main, 100.0f);
    EXPECT_EQ(wing, 0.0f);
    EXPECT_EQ(mast, 0.0f);
    EXPECT_FALSE(sail.tack_enabled());

    // Without a motor only "never" is accepted; the state stays.
    FakeSail f;
    f.motor = false;
    Sailboat s;
    s.enable_param().set(1);
    s.set_services(&f);
    s.init();
    EXPECT_EQ(s.motor_state(), Sailboat::UseMotor::NEVER);
    EXPECT_TRUE(f.texts.empty()) << "start-up does not report";
    EXPECT_FALSE(s.set_motor_state(Sailboat::UseMotor::ASSIST));
    ASSERT_EQ(f.texts.size(), 1u);
    EXPECT_EQ(f.texts[0], "4 Sailboat: failed to enable motor");

    // Low wind with a speed sensor: the motor assists and tacks stop.
    fake.speed_sensor = true;
    fake.wind_speed = 1.0f;
    sail.wndspd_min_param().set(2.0f);
    ASSERT_TRUE(sail.set_motor_state(Sailboat::UseMotor::ASSIST));
    EXPECT_TRUE(sail.motor_assist_low_wind());
    EXPECT_FALSE(sail.tack_enabled());
    sail.get_throttle_and_mainsail_out(1.0f, thr, main, wing, mast);
    EXPECT_NEAR(thr, 30.0f, 1e-4f);
}

TEST_F(SailboatTest, CrossTrackForcesATackTowardTheTrack)
{
    struct Case {
        float xtrack_max;
        float xtrack;
        bool starboard;
        bool tacks;
    };
    // Off the track to the right on the starboard tack (or left on port)
    // by SAIL_XTRACK_MAX: tack back. 0 disables it.
    const Case cases[] = {{10.0f, 10.0f, true, true},
                          {10.0f, 9.9f, true, false},
                          {10.0f, 10.0f, false, false},
                          {10.0f, -10.0f, false, true},
                          {0.0f, 50.0f, true, false}};
    for (const Case &c : cases) {
        FakeSail f;
        f.tack = c.starboard;
        f.xtrack = c.xtrack;
        f.yaw = 180.0f * DEG;
        Sailboat s;
        s.enable_param().set(1);
        s.xtrack_max_param().set(c.xtrack_max);
        s.set_services(&f);
        s.init();
        (void)s.calc_heading(0.0f);
        EXPECT_EQ(s.tacking(), c.tacks) << c.xtrack_max << " " << c.xtrack << " " << c.starboard;
    }
}

TEST_F(SailboatTest, VelocityMadeGood)
{
    struct Case {
        bool have_speed;
        bool autopilot;
        float bearing_deg;
        float want;
    };
    // 2 m/s heading 0: toward a waypoint at 60° that makes 1 m/s good, at
    // 180° -2; outside an autopilot mode it is the speed itself.
    const Case cases[] = {{true, true, 60.0f, 1.0f},
                          {true, true, 180.0f, -2.0f},
                          {true, false, 60.0f, 2.0f},
                          {false, true, 60.0f, 0.0f}};
    for (const Case &c : cases) {
        fake.have_speed = c.have_speed;
        fake.speed = 2.0f;
        fake.autopilot = c.autopilot;
        fake.bearing = c.bearing_deg * DEG;
        fake.yaw = 0.0f;
        EXPECT_NEAR(sail.get_VMG(), c.want, 1e-4f) << c.bearing_deg;
    }
}

} // namespace

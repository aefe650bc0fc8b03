// A ground station's velocity, yaw and yaw-rate targets turned into the
// Guided mode's demands: which demand each combination of ignore bits
// selects, backwards driving, the speed limit, body frames and the
// attitude target's thrust and quaternion yaw. Expected headings are
// worked out by hand (compass directions of the velocity) or from a
// double-precision atan2.
#include "vehicle/GuidedTarget.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Kind = GuidedTarget::Kind;

// Ignore-bit sets (POSITION_TARGET_TYPEMASK): position always ignored.
constexpr uint16_t POS = 0x7;   // x, y, z
constexpr uint16_t VEL = 0x38;  // vx, vy, vz
constexpr uint16_t ACC = 0x1C0; // ax, ay, az
constexpr uint16_t YAW = 1U << 10;
constexpr uint16_t RATE = 1U << 11;

TEST(GuidedTarget, VelocityYawAndRateSelectOneDemand)
{
    struct Case {
        const char *what;
        uint16_t mask;
        float vx, vy, yaw, rate;
        Kind kind;
        float heading_cd, turn_rate_cds, speed_m_s;
    };
    const double pi = 3.14159265358979323846;
    const float deg_cd = 100.0f;
    const Case cases[] = {
        // Velocity alone: drive along it, forwards.
        {"velocity north-east", POS | ACC | YAW | RATE, 1.0f, 1.0f, 0, 0, Kind::HEADING_AND_SPEED,
         45.0f * deg_cd, 0, float(std::sqrt(2.0))},
        {"velocity (-1, 0) alone turns round", POS | ACC | YAW | RATE, -1.0f, 0.0f, 0, 0,
         Kind::HEADING_AND_SPEED, 180.0f * deg_cd, 0, 1.0f},
        // Velocity with a held heading: backwards when vx points back.
        {"velocity (-1, 0) with yaw east", POS | ACC | RATE, -1.0f, 0.0f, float(pi / 2), 0,
         Kind::HEADING_AND_SPEED, 90.0f * deg_cd, 0, -1.0f},
        {"velocity with a yaw rate", POS | ACC | YAW, 2.0f, 0.0f, 0, 0.5f,
         Kind::TURN_RATE_AND_SPEED, 0, float(0.5 * 18000.0 / pi), 2.0f},
        {"velocity limited to the default speed", POS | ACC | YAW | RATE, 0.0f, -9.0f, 0, 0,
         Kind::HEADING_AND_SPEED, -90.0f * deg_cd, 0, 3.0f},
        {"velocity with yaw and yaw rate is ignored", POS | ACC, 1.0f, 0.0f, 0.1f, 0.1f, Kind::NONE,
         0, 0, 0},
        // Without velocity: turn or hold a heading standing still.
        {"yaw rate alone", POS | ACC | VEL | YAW, 0, 0, 0, -0.25f, Kind::TURN_RATE_AND_SPEED, 0,
         float(-0.25 * 18000.0 / pi), 0.0f},
        {"yaw alone", POS | ACC | VEL | RATE, 0, 0, float(-pi / 4), 0, Kind::HEADING_AND_SPEED,
         -45.0f * deg_cd, 0, 0.0f},
        {"nothing given", POS | ACC | VEL | YAW | RATE, 0, 0, 0, 0, Kind::NONE, 0, 0, 0},
        {"acceleration used", POS | YAW | RATE, 1.0f, 0.0f, 0, 0, Kind::NONE, 0, 0, 0},
        {"NaN velocity", POS | ACC | YAW | RATE, NAN, 0.0f, 0, 0, Kind::NONE, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const GuidedTarget t =
            GuidedTarget::from_velocity_and_yaw(c.mask, c.vx, c.vy, c.yaw, c.rate, 3.0f);
        EXPECT_EQ(t.kind, c.kind) << c.what;
        if (t.kind == Kind::NONE || c.kind == Kind::NONE) {
            continue;
        }
        EXPECT_NEAR(t.speed_m_s, c.speed_m_s, 1e-4f) << c.what;
        if (c.kind == Kind::HEADING_AND_SPEED) {
            EXPECT_NEAR(t.heading_cd, c.heading_cd, 0.5f) << c.what;
        } else {
            EXPECT_NEAR(t.turn_rate_cds, c.turn_rate_cds, 0.5f) << c.what;
        }
    }
}

TEST(GuidedTarget, BodyFrameHeadingsAreRelativeToTheVehicle)
{
    struct Case {
        const char *what;
        uint16_t mask;
        float vx, vy, yaw;
        float body_yaw_cd;
        float heading_cd;
    };
    const Case cases[] = {
        // Facing 170 deg, a velocity to the right (90 deg) points to 260,
        // which wraps to -100.
        {"velocity right of a vehicle facing 170", POS | ACC | YAW | RATE, 0.0f, 1.0f, 0, 17000.0f,
         -10000.0f},
        {"yaw 30 deg left of a vehicle facing 10", POS | ACC | VEL | RATE, 0, 0,
         float(-30.0 * 3.14159265358979323846 / 180.0), 1000.0f, -2000.0f},
    };
    for (const Case &c : cases) {
        const GuidedTarget t = GuidedTarget::from_velocity_and_yaw(c.mask, c.vx, c.vy, c.yaw, 0.0f,
                                                                   3.0f, true, c.body_yaw_cd);
        ASSERT_EQ(t.kind, Kind::HEADING_AND_SPEED) << c.what;
        EXPECT_NEAR(t.heading_cd, c.heading_cd, 0.5f) << c.what;
    }
}

TEST(GuidedTarget, AttitudeTargetThrustAndYaw)
{
    // Quaternions (w, x, y, z) of a yaw psi: (cos psi/2, 0, 0, sin psi/2).
    const auto yaw_q = [](double psi_deg, float q[4]) {
        const double h = psi_deg * 3.14159265358979323846 / 360.0;
        q[0] = float(std::cos(h));
        q[1] = 0.0f;
        q[2] = 0.0f;
        q[3] = float(std::sin(h));
    };
    struct Case {
        const char *what;
        uint8_t mask;
        double yaw_deg;
        float rate, thrust;
        Kind kind;
        float heading_cd, turn_rate_cds, speed_m_s;
    };
    const Case cases[] = {
        {"thrust 2 counts as full", 4, 0.0, 0, 2.0f, Kind::HEADING_AND_SPEED, 0, 0, 2.0f},
        {"yaw -90 deg reads 270", 4, -90.0, 0, 0.5f, Kind::HEADING_AND_SPEED, 27000.0f, 0, 1.0f},
        {"reverse thrust", 4, 45.0, 0, -0.25f, Kind::HEADING_AND_SPEED, 4500.0f, 0, -0.5f},
        {"yaw rate used", 0, 0.0, 0.2f, 1.0f, Kind::TURN_RATE_AND_SPEED, 0, 0.2f * 5729.578f, 2.0f},
        {"throttle ignored", 4 | 64, 0.0, 0, 1.0f, Kind::NONE, 0, 0, 0},
    };
    for (const Case &c : cases) {
        float q[4];
        yaw_q(c.yaw_deg, q);
        const GuidedTarget t = GuidedTarget::from_attitude(c.mask, q, c.rate, c.thrust, 2.0f);
        EXPECT_EQ(t.kind, c.kind) << c.what;
        if (c.kind == Kind::NONE) {
            continue;
        }
        EXPECT_NEAR(t.speed_m_s, c.speed_m_s, 1e-4f) << c.what;
        if (c.kind == Kind::HEADING_AND_SPEED) {
            EXPECT_NEAR(t.heading_cd, c.heading_cd, 1.0f) << c.what;
        } else {
            EXPECT_NEAR(t.turn_rate_cds, c.turn_rate_cds, 0.5f) << c.what;
        }
    }
}

} // namespace

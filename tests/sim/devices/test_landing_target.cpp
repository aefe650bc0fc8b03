// The landing target's cameras read as the firmware reads them: the
// companion's LANDING_TARGET (both forms) and the IR-LOCK chip's frame,
// taken back to a line of sight by the firmware's stated rule (the sensor
// vector turned by a pitch of 90 degrees and the camera's orientation, or
// left as it is for orientation 25), land on the true direction from the
// camera to the beacon, worked out here with matrices of our own. Out of
// view is nothing; the measurement's losses, noise and faults are as
// stated.
#include "sensors/irlock/HK_IRLockFrame.hpp"
#include "sim/devices/irlock/LandingTargetCamera.hpp"
#include "sim/devices/irlock/LandingTargetRig.hpp"
#include "tests/sim/devices/IrLockModelBytes.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;
using Camera = sim::LandingTargetOption::Camera;
using Form = sim::LandingTargetOption::Form;

struct V {
    double x, y, z;
};

// Body to earth for roll, pitch, yaw (ZYX), written out.
V body_to_earth(double roll, double pitch, double yaw, const V &b)
{
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double m[3][3] = {{cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy},
                            {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy},
                            {-sp, sr * cp, cr * cp}};
    return {m[0][0] * b.x + m[0][1] * b.y + m[0][2] * b.z,
            m[1][0] * b.x + m[1][1] * b.y + m[1][2] * b.z,
            m[2][0] * b.x + m[2][1] * b.y + m[2][2] * b.z};
}

// The firmware's sensor-to-body rule: rotation 24 (pitch 90) then the
// orientation (0 none, 4 yaw 180); orientation 25 keeps the vector.
V sensor_to_body(const V &s, int orient)
{
    if (orient == 25) {
        return s;
    }
    // Pitch +90 about y: x' = z, z' = -x.
    const V p{s.z, s.y, -s.x};
    return orient == 4 ? V{-p.x, -p.y, p.z} : p;
}

double angle_deg(const V &a, const V &b)
{
    const double d = a.x * b.x + a.y * b.y + a.z * b.z;
    const double n =
        std::sqrt((a.x * a.x + a.y * a.y + a.z * a.z) * (b.x * b.x + b.y * b.y + b.z * b.z));
    const double c = d / n;
    return std::acos(c > 1.0 ? 1.0 : c) / DEG;
}

struct Pose {
    double n, e, d, roll_deg, pitch_deg, yaw_deg;
};

sim::GroundTruth truth_of(const Pose &p)
{
    sim::GroundTruth t;
    t.position_ned_m = {p.n, p.e, p.d};
    t.attitude = sim::Quat::from_euler(p.roll_deg * DEG, p.pitch_deg * DEG, p.yaw_deg * DEG);
    t.roll_rad = p.roll_deg * DEG;
    t.pitch_rad = p.pitch_deg * DEG;
    t.yaw_rad = p.yaw_deg * DEG;
    return t;
}

// The true direction (earth axes) from the camera to the beacon.
V true_direction(const Pose &p, const sim::LandingTargetOption &o)
{
    const V cam = body_to_earth(p.roll_deg * DEG, p.pitch_deg * DEG, p.yaw_deg * DEG,
                                {o.cam_pos_m[0], o.cam_pos_m[1], o.cam_pos_m[2]});
    return {o.north_m - p.n - cam.x, o.east_m - p.e - cam.y, 0.0 - p.d - cam.z};
}

int orient_of(Camera c)
{
    return c == Camera::BACK ? 4 : c == Camera::DOWN ? 25 : 0;
}

struct Case {
    const char *name;
    Camera camera;
    double cam_pos[3];
    Pose pose;
    double dock_n, dock_e;
    bool seen;
};

const Case CASES[] = {
    {"ahead, forward camera", Camera::FORWARD, {0, 0, 0}, {0, 0, 0, 0, 0, 0}, 12, 0, true},
    {"right of the nose", Camera::FORWARD, {0.3, 0.1, -0.2}, {1, 2, 0, 0, 0, 30}, 8, 7, true},
    {"left, rolled and pitched", Camera::FORWARD, {0, 0, -0.3}, {0, 0, 0, 5, -3, 90}, -3, 10, true},
    {"behind, rear camera", Camera::BACK, {-0.4, 0, -0.2}, {0, 0, 0, 0, 0, 0}, -10, 2, true},
    {"rear camera, turned", Camera::BACK, {0, 0, 0}, {5, 5, 0, 0, 0, -135}, 10, 12, true},
    {"below, down camera", Camera::DOWN, {0, 0, 0}, {0, 0, -3, 0, 0, 45}, 0.4, 0.6, true},
    {"outside the field", Camera::FORWARD, {0, 0, 0}, {0, 0, 0, 0, 0, 0}, 6, 5, false},
    {"beyond the range", Camera::FORWARD, {0, 0, 0}, {0, 0, 0, 0, 0, 0}, 15.5, 0, false},
    {"behind a forward camera", Camera::FORWARD, {0, 0, 0}, {0, 0, 0, 0, 0, 0}, -5, 0, false},
    {"ahead of a rear camera", Camera::BACK, {0, 0, 0}, {0, 0, 0, 0, 0, 0}, 5, 0, false},
};

sim::LandingTargetOption option_of(const Case &c)
{
    sim::LandingTargetOption o;
    o.north_m = c.dock_n;
    o.east_m = c.dock_e;
    o.camera = c.camera;
    for (int i = 0; i < 3; i++) {
        o.cam_pos_m[i] = c.cam_pos[i];
    }
    return o;
}

TEST(LandingTargetCamera, CompanionMessagesPointAtTheBeaconInBothForms)
{
    for (const Case &c : CASES) {
        for (Form form : {Form::POSITION, Form::ANGLES}) {
            sim::LandingTargetOption o = option_of(c);
            o.form = form;
            sim::Vec3 image;
            const bool seen = sim::LandingTargetCamera::sight(o, truth_of(c.pose), image);
            EXPECT_EQ(seen, c.seen) << c.name;
            if (!seen || !c.seen) {
                continue;
            }
            const mavlink_landing_target_t m = sim::LandingTargetRig::message_for(o, image, 0);
            const V t = true_direction(c.pose, o);
            const double range = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
            EXPECT_NEAR(m.distance, range, 1e-4) << c.name;
            EXPECT_EQ(m.frame, 12) << c.name;
            V s{};
            if (form == Form::POSITION) {
                EXPECT_EQ(m.position_valid, 1) << c.name;
                s = {m.x / m.distance, m.y / m.distance, m.z / m.distance};
            } else {
                EXPECT_EQ(m.position_valid, 0) << c.name;
                s = {-std::tan(double(m.angle_x)), std::tan(double(m.angle_y)), 1.0};
            }
            const V body = sensor_to_body(s, orient_of(c.camera));
            const V earth = body_to_earth(c.pose.roll_deg * DEG, c.pose.pitch_deg * DEG,
                                          c.pose.yaw_deg * DEG, body);
            EXPECT_LT(angle_deg(earth, t), 1e-3)
                << c.name << (form == Form::ANGLES ? " angles" : "");
        }
    }
}

// The IR-LOCK chip fed with the sight reads back, through the firmware's
// decoder and its line of sight (-Y, X, 1), within 2 degrees of the truth
// with the chip's noise.
TEST(LandingTargetCamera, IrLockFramesPointAtTheBeacon)
{
    for (const Case &c : CASES) {
        const sim::LandingTargetOption o = option_of(c);
        sim::Vec3 image;
        if (!sim::LandingTargetCamera::sight(o, truth_of(c.pose), image)) {
            continue;
        }
        sim::IrLockCameraModel chip(7);
        chip.set_beacon(image.x, image.y, image.z, 0);
        devtest::IrLockModelBytes bytes(chip);
        HK_IRLockBlock block;
        float X = 0.0f, Y = 0.0f;
        ASSERT_TRUE(HK_IRLockFrame::read_block(bytes, block) && HK_IRLockFrame::target(block, X, Y))
            << c.name;
        const V body = sensor_to_body({-double(Y), double(X), 1.0}, orient_of(c.camera));
        const V earth = body_to_earth(c.pose.roll_deg * DEG, c.pose.pitch_deg * DEG,
                                      c.pose.yaw_deg * DEG, body);
        EXPECT_LT(angle_deg(earth, true_direction(c.pose, o)), 2.0) << c.name;
    }
}

// The world at rest at home facing north; the beacon 5 m ahead.
struct CameraBench : devtest::Bench {
    sim::LandingTargetOption opt;
    CameraBench(double drop)
    {
        opt.north_m = 5.0;
        opt.drop = drop;
        advance_us(100000);
    }
};

TEST(LandingTargetCamera, LosesItsShareOfFramesWithTheStatedNoise)
{
    CameraBench b(0.3);
    sim::LandingTargetCamera cam("landing-target", b.opt, b.clock, b.history, 42);
    unsigned seen = 0;
    double sum_sq_deg = 0.0, sum_sq_dist = 0.0;
    const unsigned N = 2000;
    for (unsigned i = 0; i < N; i++) {
        sim::Vec3 v;
        if (cam.measure(b.clock.now, true, v)) {
            seen++;
            const double right_deg = std::atan2(v.x, v.z) / DEG;
            sum_sq_deg += right_deg * right_deg;
            sum_sq_dist += (v.length() - 5.0) * (v.length() - 5.0);
        }
    }
    // 70 % kept: 1400 of 2000, binomial sigma 20.5.
    EXPECT_NEAR(double(seen), 1400.0, 80.0);
    EXPECT_NEAR(std::sqrt(sum_sq_deg / seen), sim::LandingTargetCamera::NOISE_DEG, 0.05);
    EXPECT_NEAR(std::sqrt(sum_sq_dist / seen), 5.0 * sim::LandingTargetCamera::DIST_NOISE, 0.01);
}

TEST(LandingTargetCamera, FaultsStopFreezeAndScaleTheNoise)
{
    struct FaultCase {
        const char *fault;
        bool seen_after;
        bool frozen;
        double noise_deg; // RMS of the right angle after the fault
    };
    const FaultCase FAULTS[] = {
        {"landing-target:stop@1", false, false, 0.0},
        {"landing-target:freeze@1", true, true, 0.0},
        {"landing-target:noise=4@1", true, false, 4.0 * sim::LandingTargetCamera::NOISE_DEG},
        {"irlock:stop@1", true, false, sim::LandingTargetCamera::NOISE_DEG},
    };
    for (const FaultCase &f : FAULTS) {
        CameraBench b(0.0);
        sim::LandingTargetCamera cam("landing-target", b.opt, b.clock, b.history, 3);
        sim::DeviceFault fault;
        std::string error;
        ASSERT_TRUE(sim::parse_device_fault(f.fault, fault, error)) << error;
        (void)cam.add_fault(fault);
        sim::Vec3 before;
        ASSERT_TRUE(cam.measure(b.clock.now, true, before)) << f.fault;
        b.advance_us(1000000);
        unsigned seen = 0, same = 0;
        double sum_sq = 0.0;
        for (unsigned i = 0; i < 400; i++) {
            b.clock.now += 50000;
            sim::Vec3 v;
            if (cam.measure(b.clock.now, true, v)) {
                seen++;
                same += (v.x == before.x && v.y == before.y && v.z == before.z) ? 1U : 0U;
                const double right_deg = std::atan2(v.x, v.z) / DEG;
                sum_sq += right_deg * right_deg;
            }
        }
        EXPECT_EQ(seen, f.seen_after ? 400U : 0U) << f.fault;
        EXPECT_EQ(same, f.frozen ? 400U : 0U) << f.fault;
        if (f.seen_after && !f.frozen) {
            EXPECT_NEAR(std::sqrt(sum_sq / seen), f.noise_deg, 0.15 * f.noise_deg) << f.fault;
        }
    }
}

} // namespace

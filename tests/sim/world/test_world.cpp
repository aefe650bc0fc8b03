// The World: step checks, integration consistency, repeatability and the
// fault hooks.
#include "SimWorldFixture.hpp"

#include "sim/world/Wgs84.hpp"

#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace simtest;
using sim::Frame;

TEST(World, StepRefusesABadTimeStep)
{
    struct Case {
        double dt_s;
        bool ok;
    };
    const Case cases[] = {
        {0.001, true},
        {0.01, true},
        {1e-6, true},
        {0.0, false},
        {-0.001, false},
        {0.0101, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dt_s);
        SimWorld s(Frame::ROVER);
        s.act.pulse[2] = 1900;
        EXPECT_EQ(s.world.step(c.dt_s), c.ok);
        EXPECT_EQ(s.truth().time_us, c.ok ? uint64_t(std::llround(c.dt_s * 1e6)) : 0u);
    }
}

TEST(World, AtRestTheSensorsSeeOnlyGravity)
{
    SimWorld s(Frame::ROVER, config_heading(45.0f));
    s.run(1.0);
    EXPECT_EQ(s.truth().accel_body_m_s2.x, 0.0);
    EXPECT_EQ(s.truth().accel_body_m_s2.y, 0.0);
    EXPECT_NEAR(s.truth().accel_body_m_s2.z, -9.80665, 1e-12);
    EXPECT_EQ(s.truth().gyro_rad_s.length(), 0.0);
    EXPECT_NEAR(s.truth().yaw_rad, PI / 4.0, 1e-12);
    EXPECT_EQ(s.truth().time_us, 1000000u);
    EXPECT_NEAR(s.truth().lat_deg, -35.0, 1e-12);
    EXPECT_NEAR(s.truth().alt_m, 580.0, 1e-12);
}

TEST(World, PositionOnTheEllipsoidAgreesWithTheIntegratedVelocity)
{
    struct Case {
        float heading_deg;
        uint16_t steering_us;
        double seconds;
        const char *what;
    };
    const Case cases[] = {
        {0.0f, 1500, 600.0, "three kilometres north along a meridian"},
        {0.0f, 1520, 600.0, "a wide circle: every direction in turn"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimWorld s(Frame::ROVER, config_heading(c.heading_deg));
        s.act.pulse[0] = c.steering_us;
        s.act.pulse[2] = 1900;
        const sim::Geodetic home{-35.0 * PI / 180.0, 149.0 * PI / 180.0, 580.0};
        double worst = 0.0;
        long n = 0;
        s.run(c.seconds, [&](const sim::World &w) {
            if (n++ % 1000 != 0) {
                return;
            }
            const sim::GroundTruth &t = w.truth();
            const sim::Geodetic here{t.lat_deg * PI / 180.0, t.lon_deg * PI / 180.0, t.alt_m};
            const sim::Vec3 ned = sim::Wgs84::ned_between(home, here);
            worst =
                std::max(worst, std::hypot(ned.x - t.position_ned_m.x, ned.y - t.position_ned_m.y));
        });
        const double travelled = 4.996 * c.seconds;
        EXPECT_GT(s.truth().position_ned_m.length(),
                  c.steering_us == 1500 ? 0.99 * travelled : 1.0);
        EXPECT_LT(worst, 0.01);
    }
}

// Every step's truth, kept for comparison.
struct Recorder final : sim::TruthRecorder {
    std::vector<sim::GroundTruth> rows;
    void record(const sim::GroundTruth &t) override { rows.push_back(t); }
};

bool same(const sim::GroundTruth &a, const sim::GroundTruth &b)
{
    return a.time_us == b.time_us && a.lat_deg == b.lat_deg && a.lon_deg == b.lon_deg &&
           a.velocity_ned_m_s.x == b.velocity_ned_m_s.x &&
           a.velocity_ned_m_s.y == b.velocity_ned_m_s.y && a.yaw_rad == b.yaw_rad &&
           a.wind_ned_m_s.x == b.wind_ned_m_s.x && a.wind_ned_m_s.y == b.wind_ned_m_s.y &&
           a.accel_body_m_s2.y == b.accel_body_m_s2.y;
}

std::vector<sim::GroundTruth> gusty_sail(uint64_t seed)
{
    sim::WorldConfig cfg = config_heading(90.0f);
    cfg.seed = seed;
    cfg.environment.wind_speed_m_s = 6.0;
    cfg.environment.gust_sigma_m_s = 2.0;
    cfg.environment.gust_tau_s = 3.0;
    SimWorld s(Frame::SAILBOAT, cfg);
    s.act.pulse[0] = 1550;
    s.act.pulse[3] = 1500;
    Recorder rec;
    s.world.set_recorder(&rec);
    s.run(30.0);
    return rec.rows;
}

TEST(World, TheSameSeedGivesTheSameTrajectory)
{
    const std::vector<sim::GroundTruth> a = gusty_sail(7);
    const std::vector<sim::GroundTruth> b = gusty_sail(7);
    const std::vector<sim::GroundTruth> c = gusty_sail(8);
    ASSERT_EQ(a.size(), 30000u);
    ASSERT_EQ(b.size(), a.size());
    ASSERT_EQ(c.size(), a.size());
    size_t first_difference = a.size();
    for (size_t i = 0; i < a.size(); i++) {
        ASSERT_TRUE(same(a[i], b[i])) << "step " << i;
        if (first_difference == a.size() && !same(a[i], c[i])) {
            first_difference = i;
        }
    }
    // Another seed: other gusts from the first step, another course.
    EXPECT_EQ(first_difference, 0u);
    EXPECT_GT((a.back().position_ned_m - c.back().position_ned_m).length(), 0.1);
}

TEST(World, CollisionStopsTheVehicleUntilCleared)
{
    SimWorld s(Frame::ROVER);
    s.act.pulse[2] = 1900;
    s.run(10.0);
    const double cruise = s.speed();
    ASSERT_GT(cruise, 4.9);

    s.world.set_collision(true);
    double hardest = 0.0;
    s.run(0.5,
          [&](const sim::World &w) { hardest = std::min(hardest, w.truth().accel_body_m_s2.x); });
    // A crush at the collision deceleration, not an instant stop.
    EXPECT_NEAR(hardest, -sim::World::COLLISION_DECEL_M_S2, 1e-6);
    EXPECT_EQ(s.speed(), 0.0);
    EXPECT_TRUE(s.truth().collided);
    const sim::Vec3 stopped_at = s.truth().position_ned_m;
    s.run(5.0); // still pushing: wheels turn, the vehicle does not
    EXPECT_EQ((s.truth().position_ned_m - stopped_at).length(), 0.0);
    EXPECT_GT(s.truth().wheel_speed_m_s[0], 4.9);

    s.world.set_collision(false);
    s.run(5.0);
    EXPECT_FALSE(s.truth().collided);
    EXPECT_NEAR(s.speed(), cruise, 1e-3);
}

TEST(World, WheelSlipLosesTraction)
{
    struct Case {
        double slip;
        double speed_after_2s; // from rest at full throttle, at least / at most
        bool at_least;
    };
    const Case cases[] = {
        {0.0, 4.0, true},  // full grip: near top speed
        {0.9, 2.0, false}, // a tenth of the grip: crawling up
        {1.0, 0.0, false}, // on ice: the wheels spin, the vehicle stays
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slip);
        SimWorld s(Frame::ROVER);
        ASSERT_TRUE(s.world.set_wheel_slip(c.slip));
        s.act.pulse[2] = 1900;
        s.run(2.0);
        if (c.at_least) {
            EXPECT_GE(s.speed(), c.speed_after_2s);
        } else {
            EXPECT_LE(s.speed(), c.speed_after_2s);
        }
        // The wheels spin up regardless: an encoder would see the slip.
        EXPECT_GT(s.truth().wheel_speed_m_s[0], 4.0);
    }
    SimWorld s(Frame::ROVER);
    EXPECT_FALSE(s.world.set_wheel_slip(-0.1));
    EXPECT_FALSE(s.world.set_wheel_slip(1.1));
    EXPECT_FALSE(s.world.set_wheel_slip(std::numeric_limits<double>::quiet_NaN()));
}

TEST(World, SensorFaultsChangeWhatSensorsReadNotTheTruth)
{
    SimWorld s(Frame::ROVER);
    s.run(0.1);
    const sim::GroundTruth before = s.truth();
    ASSERT_TRUE(s.world.set_gps_jump({100.0, -50.0, 0.0}));
    ASSERT_TRUE(s.world.set_compass_interference({0.2, 0.0, -0.1}));
    s.world.set_sensor_failed(sim::SimSensor::BARO, true);
    s.run(0.1);

    const sim::GroundTruth seen = s.world.sensor_truth();
    const sim::Geodetic truth{s.truth().lat_deg * PI / 180.0, s.truth().lon_deg * PI / 180.0,
                              s.truth().alt_m};
    const sim::Geodetic jumped{seen.lat_deg * PI / 180.0, seen.lon_deg * PI / 180.0, seen.alt_m};
    const sim::Vec3 jump = sim::Wgs84::ned_between(truth, jumped);
    EXPECT_NEAR(jump.x, 100.0, 0.01);
    EXPECT_NEAR(jump.y, -50.0, 0.01);
    EXPECT_NEAR(seen.position_ned_m.x, 100.0, 1e-9);
    EXPECT_NEAR(seen.mag_body_gauss.x - s.truth().mag_body_gauss.x, 0.2, 1e-12);
    EXPECT_NEAR(seen.mag_body_gauss.z - s.truth().mag_body_gauss.z, -0.1, 1e-12);
    EXPECT_EQ(s.truth().lat_deg, before.lat_deg);
    EXPECT_EQ(s.truth().mag_body_gauss.x, before.mag_body_gauss.x);
    EXPECT_TRUE(s.world.sensor_failed(sim::SimSensor::BARO));
    EXPECT_FALSE(s.world.sensor_failed(sim::SimSensor::GPS));
    EXPECT_FALSE(s.world.sensor_failed(sim::SimSensor::COUNT));

    ASSERT_TRUE(s.world.set_gps_jump({}));
    s.world.set_sensor_failed(sim::SimSensor::BARO, false);
    EXPECT_EQ(s.world.sensor_truth().lat_deg, s.truth().lat_deg);
    EXPECT_FALSE(s.world.sensor_failed(sim::SimSensor::BARO));
}

TEST(World, FaultValuesOutOfRangeAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        sim::Vec3 value;
        bool gps_ok, compass_ok;
    };
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, true, true},        {{100000.0, -100000.0, 0.0}, true, false},
        {{0.0, 0.0, 10.0}, true, true},       {{0.0, -10.5, 0.0}, true, false},
        {{100001.0, 0.0, 0.0}, false, false}, {{nan, 0.0, 0.0}, false, false},
        {{0.0, 0.0, inf}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value.x << "," << c.value.y << "," << c.value.z);
        SimWorld s(Frame::ROVER);
        ASSERT_TRUE(s.world.set_gps_jump({1.0, 2.0, 3.0}));
        ASSERT_TRUE(s.world.set_compass_interference({0.1, 0.2, 0.3}));
        EXPECT_EQ(s.world.set_gps_jump(c.value), c.gps_ok);
        EXPECT_EQ(s.world.set_compass_interference(c.value), c.compass_ok);
        // A refused value leaves the fault as it was.
        EXPECT_EQ(s.world.sensor_faults().gps_jump_ned_m.x, c.gps_ok ? c.value.x : 1.0);
        EXPECT_EQ(s.world.sensor_faults().compass_interference_gauss.x,
                  c.compass_ok ? c.value.x : 0.1);
    }
}

TEST(World, NearAPoleThePositionStaysFinite)
{
    struct Case {
        double lat_deg;
        float heading_deg;
    };
    const Case cases[] = {{90.0, 90.0f}, {89.99999, 90.0f}, {-90.0, 270.0f}, {89.9999, 0.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lat_deg);
        sim::WorldConfig cfg = config_heading(c.heading_deg);
        cfg.home.lat_deg = c.lat_deg;
        SimWorld s(Frame::ROVER, cfg);
        s.act.pulse[2] = 1900;
        s.run(5.0, [](const sim::World &w) {
            ASSERT_TRUE(std::isfinite(w.truth().lat_deg));
            ASSERT_LE(std::fabs(w.truth().lat_deg), 90.0);
            ASSERT_LE(std::fabs(w.truth().lon_deg), 180.0);
            ASSERT_TRUE(std::isfinite(w.truth().mag_body_gauss.x));
        });
    }
}

TEST(World, BalanceBotLeanShowsInAttitudeAndGyro)
{
    SimWorld s(Frame::BALANCEBOT);
    s.run(0.5);
    const sim::GroundTruth &t = s.truth();
    ASSERT_LT(t.pitch_rad, -0.05); // falling forward
    // A gravity vector seen through the pitched body.
    EXPECT_NEAR(t.accel_body_m_s2.x, 9.80665 * std::sin(t.pitch_rad), 0.05);
    EXPECT_LT(t.gyro_rad_s.y, 0.0);
    const sim::Vec3 nose = t.attitude.rotate({1.0, 0.0, 0.0});
    EXPECT_NEAR(nose.z, -std::sin(t.pitch_rad), 1e-12);
}

} // namespace

TEST(World, ATurntableHoldsThePoseAndTurnsAtItsRate)
{
    const struct {
        double roll_rad, pitch_rad, rate_rad_s;
    } CASES[] = {
        {0.0, 0.0, PI / 2.0},        // level, 90 °/s about z
        {PI / 2.0, 0.0, 0.0},        // on its right side
        {0.0, -PI / 2.0 + 0.01, 0.0} // nose down
    };
    for (const auto &c : CASES) {
        simtest::SimWorld s(sim::Frame::ROVER);
        s.act.all(1900); // full throttle: the turntable holds it anyway
        ASSERT_TRUE(s.world.set_turntable(c.roll_rad, c.pitch_rad, c.rate_rad_s));
        const double yaw0 = s.world.truth().yaw_rad;
        s.run(1.0, [](const sim::World &) {});
        const sim::GroundTruth &t = s.world.truth();
        EXPECT_NEAR(t.velocity_ned_m_s.length(), 0.0, 1e-12);
        EXPECT_NEAR(t.roll_rad, c.roll_rad, 1e-12);
        EXPECT_NEAR(t.pitch_rad, c.pitch_rad, 1e-12);
        EXPECT_NEAR(std::remainder(t.yaw_rad - yaw0 - c.rate_rad_s, 2.0 * PI), 0.0, 1e-9);
        // Gravity alone, in the body: (g sin(pitch), -g sin(roll) cos(pitch), -g cos cos).
        const double g = sim::GRAVITY_M_S2;
        EXPECT_NEAR(t.accel_body_m_s2.x, g * std::sin(c.pitch_rad), 1e-9);
        EXPECT_NEAR(t.accel_body_m_s2.y, -g * std::sin(c.roll_rad) * std::cos(c.pitch_rad), 1e-9);
        EXPECT_NEAR(t.accel_body_m_s2.z, -g * std::cos(c.roll_rad) * std::cos(c.pitch_rad), 1e-9);
    }
    simtest::SimWorld s(sim::Frame::ROVER);
    EXPECT_FALSE(s.world.set_turntable(4.0, 0.0, 0.0));
    EXPECT_FALSE(s.world.set_turntable(0.0, 0.0, NAN));
}

TEST(World, ABalanceBotHeldOnTheTableIsLetGoFromTheTablesAttitude)
{
    // Left alone the bot lies down within seconds; held for longer than
    // that it is still at the table's pitch when let go, and moves on from
    // there without a step (the gyros would not see one): from a lean
    // phi0 at rest it falls as the linearised pendulum does,
    // phi(t) = phi0 cosh(sqrt(g / l) t), l 0.3 m, pitch = -phi. Upright it
    // is balanced and stays so with the wheels idle.
    const double PITCHES_RAD[] = {0.0, -0.02, 0.03};
    for (const double held_pitch : PITCHES_RAD) {
        SCOPED_TRACE(held_pitch);
        SimWorld s(Frame::BALANCEBOT);
        ASSERT_TRUE(s.world.set_turntable(0.0, held_pitch, 0.0));
        s.run(5.0);
        EXPECT_NEAR(s.truth().pitch_rad, held_pitch, 1e-12);
        s.world.release_turntable();
        s.run(simtest::DT_S);
        EXPECT_NEAR(s.truth().pitch_rad, held_pitch, 1e-5) << "a step when let go";
        const double t_s = 0.2;
        s.run(t_s - simtest::DT_S);
        const double expected = held_pitch * std::cosh(std::sqrt(sim::GRAVITY_M_S2 / 0.3) * t_s);
        EXPECT_NEAR(s.truth().pitch_rad, expected, 0.15 * std::fabs(expected) + 1e-9)
            << "pitch " << s.truth().pitch_rad << " rad 0.2 s after being let go";
    }
}

TEST(World, APushShovesARigidVehicleAndSwingsTheBalanceBotsBody)
{
    // An impulse that would change a free body's speed by v: a boat at
    // rest takes all of it (less 50 ms of hull drag, under 0.01 m/s at
    // 1 m/s); the balance bot's body pivots on the axle its tyres hold,
    // the lean rate gaining v cos(lean) / l (l 0.3 m) while the axle stays
    // put. Gravity adds what the lean it gains over the shove pulls
    // (about 0.06 rad/s), the same with or without the push in the bot
    // twin left alone. On the turntable nothing moves.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Frame frame;
        bool held;
        double push_m_s;
        double speed_m_s;       // forward, after the shove
        double lean_gain_rad_s; // over a twin without the push
    };
    const Case cases[] = {
        {Frame::BOAT, false, 1.0, 1.0, 0.0},       {Frame::BOAT, false, -0.5, -0.5, 0.0},
        {Frame::BALANCEBOT, false, 0.6, 0.0, 2.0}, {Frame::BALANCEBOT, false, -0.3, 0.0, -1.0},
        {Frame::BALANCEBOT, true, 4.0, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.frame) << " push " << c.push_m_s);
        SimWorld s(c.frame, config_heading(90.0f));
        SimWorld twin(c.frame, config_heading(90.0f));
        if (c.held) {
            ASSERT_TRUE(s.world.set_turntable(0.0, 0.0, 0.0));
            ASSERT_TRUE(twin.world.set_turntable(0.0, 0.0, 0.0));
        }
        ASSERT_TRUE(s.world.push(c.push_m_s));
        s.run(sim::World::PUSH_DURATION_S + DT_S);
        twin.run(sim::World::PUSH_DURATION_S + DT_S);
        EXPECT_NEAR(s.forward_speed(), c.speed_m_s, 0.01 + 0.01 * std::fabs(c.speed_m_s));
        EXPECT_NEAR(s.truth().velocity_ned_m_s.x, 0.0, 1e-6) << "pushed along the heading";
        // Lean forward is nose down: its rate is the negated pitch rate.
        const double gain = -(s.truth().gyro_rad_s.y - twin.truth().gyro_rad_s.y);
        EXPECT_NEAR(gain, c.lean_gain_rad_s, 0.05 * std::fabs(c.lean_gain_rad_s) + 0.01);
    }
    SimWorld s(Frame::BOAT);
    EXPECT_FALSE(s.world.push(20.5));
    EXPECT_FALSE(s.world.push(nan));
    s.run(0.2);
    EXPECT_EQ(s.speed(), 0.0) << "a refused push moved the boat";
}

TEST(World, ATumblingTableTurnsTheBodyAsItsRatesSay)
{
    // The gyro truth integrated here (its own quaternion product, one
    // exact rotation per 1 ms step) must follow the truth attitude, and
    // the tumble must show gravity on every body axis both ways.
    simtest::SimWorld s(sim::Frame::ROVER);
    const double deg = PI / 180.0;
    ASSERT_TRUE(s.world.set_turntable(0.0, 0.0, 11.0 * deg, 37.0 * deg, 23.0 * deg));
    sim::Quat q = s.world.truth().attitude;
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    double worst = 0.0;
    s.run(20.0, [&](const sim::World &w) {
        const sim::GroundTruth &t = w.truth();
        const sim::Vec3 g = t.gyro_rad_s;
        const double rate = g.length();
        const double half = 0.5 * rate * simtest::DT_S;
        const double k = rate > 0.0 ? std::sin(half) / rate : 0.0;
        const sim::Quat d{std::cos(half), g.x * k, g.y * k, g.z * k};
        q = sim::Quat{q.w * d.w - q.x * d.x - q.y * d.y - q.z * d.z,
                      q.w * d.x + q.x * d.w + q.y * d.z - q.z * d.y,
                      q.w * d.y - q.x * d.z + q.y * d.w + q.z * d.x,
                      q.w * d.z + q.x * d.y - q.y * d.x + q.z * d.w};
        for (const sim::Vec3 &v : {sim::Vec3{1, 0, 0}, sim::Vec3{0, 1, 0}, sim::Vec3{0, 0, 1}}) {
            worst = std::max(worst, (q.rotate(v) - t.attitude.rotate(v)).length());
        }
        const double a[3] = {t.accel_body_m_s2.x, t.accel_body_m_s2.y, t.accel_body_m_s2.z};
        for (int i = 0; i < 3; i++) {
            lo[i] = std::min(lo[i], a[i]);
            hi[i] = std::max(hi[i], a[i]);
        }
        EXPECT_NEAR(t.velocity_ned_m_s.length(), 0.0, 1e-12);
    });
    EXPECT_LT(worst, 2e-3) << "rad of disagreement after 20 s";
    for (int i = 0; i < 3; i++) {
        EXPECT_LT(lo[i], -0.8 * sim::GRAVITY_M_S2) << "axis " << i;
        EXPECT_GT(hi[i], 0.8 * sim::GRAVITY_M_S2) << "axis " << i;
    }
    EXPECT_FALSE(s.world.set_turntable(0.0, 0.0, 0.0, INFINITY, 0.0));
}

TEST(World, TheAltitudeHookLiftsTheVehicleAtItsRate)
{
    SimWorld s(Frame::ROVER);
    const double alt0 = s.world.truth().alt_m;
    ASSERT_TRUE(s.world.step(0.001));
    const double p0 = s.world.truth().pressure_pa;
    const double t0 = s.world.truth().temperature_c;
    ASSERT_TRUE(s.world.set_altitude_offset(10.0, 1.0));
    for (int i = 0; i < 5000; i++) {
        ASSERT_TRUE(s.world.step(0.001));
    }
    // Half way after 5 s at 1 m/s.
    const sim::GroundTruth &mid = s.world.truth();
    EXPECT_NEAR(mid.alt_m - alt0, 5.0, 0.002);
    EXPECT_NEAR(mid.position_ned_m.z, -5.0, 0.002);
    EXPECT_EQ(mid.velocity_ned_m_s.z, 0.0);
    for (int i = 0; i < 6000; i++) {
        ASSERT_TRUE(s.world.step(0.001));
    }
    const sim::GroundTruth &top = s.world.truth();
    EXPECT_DOUBLE_EQ(top.alt_m - alt0, 10.0);
    // The standard atmosphere 10 m up: about 11.2 Pa per metre near 580 m
    // (rho g = p / (R T) g, at the bottom: the density falls 0.1 % over the
    // 10 m) and 0.065 °C colder.
    const double rho_g = p0 / (287.05287 * (t0 + 273.15)) * 9.80665;
    EXPECT_NEAR(p0 - top.pressure_pa, 10.0 * rho_g, 0.12);
    EXPECT_NEAR(t0 - top.temperature_c, 0.065, 1e-6);
    // Bad values change nothing.
    EXPECT_FALSE(s.world.set_altitude_offset(NAN, 1.0));
    EXPECT_FALSE(s.world.set_altitude_offset(1.0, 0.0));
    EXPECT_FALSE(s.world.set_altitude_offset(20000.0, 1.0));
    EXPECT_EQ(s.world.altitude_offset_m(), 10.0);
}

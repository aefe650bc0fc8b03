// The vehicle models driven through the World with fixed actuator pulses.
#include "SimWorldFixture.hpp"

#include "sim/world/BalanceBotModel.hpp"
#include "sim/world/BoatModel.hpp"
#include "sim/world/OmniModel.hpp"
#include "sim/world/RoverModel.hpp"
#include "sim/world/SailboatModel.hpp"
#include "sim/world/SkidSteerModel.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace simtest;
using sim::Frame;

// Centre and radius of the circle through the recorded points: the centre
// is the mean of points spread evenly over whole laps.
struct CircleFit {
    double cx = 0.0, cy = 0.0, r_min = 1e9, r_max = 0.0, r_mean = 0.0;
};

CircleFit fit_circle(const std::vector<sim::Vec3> &pts)
{
    CircleFit f;
    for (const sim::Vec3 &p : pts) {
        f.cx += p.x / double(pts.size());
        f.cy += p.y / double(pts.size());
    }
    for (const sim::Vec3 &p : pts) {
        const double r = std::hypot(p.x - f.cx, p.y - f.cy);
        f.r_min = std::min(f.r_min, r);
        f.r_max = std::max(f.r_max, r);
        f.r_mean += r / double(pts.size());
    }
    return f;
}

TEST(RoverModel, FixedSteeringDrivesTheCircleOfItsGeometry)
{
    const sim::RoverModel::Params p;
    const double mu_g = p.grip_mu * 9.80665;
    struct Case {
        uint16_t steering_us;
        uint16_t throttle_us;
        bool at_grip_limit; // the tyres give all they have: speed drops to suit
        const char *what;
    };
    const Case cases[] = {
        {1700, 1540, false, "half right, slow"},
        {1900, 1540, false, "full right: the turning-radius limit"},
        {1200, 1560, false, "three quarters left"},
        {1900, 1900, true, "full right at full throttle"},
        {1700, 1460, false, "half right, reversing: the tail swings right"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SimWorld s(Frame::ROVER);
        s.act.pulse[0] = c.steering_us;
        s.act.pulse[2] = c.throttle_us;
        s.run(10.0); // settle: servo, motor
        const double speed = s.speed();
        const double yaw_rate = s.truth().gyro_rad_s.z;
        const double steer = (double(c.steering_us) - 1500.0) / 400.0 * p.max_steer_rad;
        const double geometric = p.wheelbase_m / std::tan(std::fabs(steer));
        const double expected = std::max(geometric, speed * speed / mu_g);

        // Twenty laps of samples, evenly spaced in time.
        const double lap_s = 2.0 * PI / std::fabs(yaw_rate);
        std::vector<sim::Vec3> pts;
        const long every = std::max(1L, std::lround(lap_s / DT_S / 200.0));
        long n = 0;
        s.run(std::floor(20.0 * lap_s / DT_S) * DT_S, [&](const sim::World &w) {
            if (n++ % every == 0) {
                pts.push_back(w.truth().position_ned_m);
            }
        });
        const CircleFit f = fit_circle(pts);
        EXPECT_NEAR(f.r_mean, expected, 0.01 * expected);
        // No drift: every lap lies on the same circle.
        EXPECT_LT(f.r_max - f.r_min, 0.02 * expected);
        // Sign of the turn (right when steering right, driving forward) and
        // what the IMU reads in it.
        EXPECT_EQ(yaw_rate > 0.0, (c.steering_us > 1500) == (c.throttle_us > 1500));
        EXPECT_NEAR(std::fabs(yaw_rate), speed / f.r_mean, 0.01 * speed / f.r_mean);
        const double centripetal = s.forward_speed() * yaw_rate;
        EXPECT_NEAR(s.truth().accel_body_m_s2.y, centripetal, 0.02 * std::fabs(centripetal));
        if (c.at_grip_limit) {
            EXPECT_NEAR(std::fabs(s.truth().accel_body_m_s2.y), mu_g, 0.01 * mu_g);
            EXPECT_LT(speed, 0.5 * p.max_wheel_speed_m_s);
        }
        EXPECT_NEAR(s.truth().accel_body_m_s2.z, -9.80665, 1e-9);
    }
}

TEST(VehicleModels, FullThrottleConvergesToTopSpeed)
{
    struct Case {
        Frame frame;
        uint8_t channels[4];
        unsigned count;
        double top_speed_m_s; // from each model's parameters
    };
    const double g = 9.80665;
    const Case cases[] = {
        {Frame::ROVER, {2}, 1, 5.0 - 0.02 * 0.02 * g}, // wheels less tyre lag x rolling
        {Frame::SKID, {0, 2}, 2, 3.0 - 0.02 * 0.03 * g},
        {Frame::OMNI, {0, 1, 2, 3}, 4, 2.0 - 0.03 * 0.03 * g},
        {Frame::BOAT, {2}, 1, 2.9560673}, // 0.104 u^2 + 0.2 u = 1.5
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(sim::frame_name(c.frame));
        SimWorld s(c.frame);
        for (unsigned i = 0; i < c.count; i++) {
            s.act.pulse[c.channels[i]] = 1900;
        }
        double previous = 0.0;
        bool monotonic = true;
        s.run(40.0, [&](const sim::World &w) {
            const double v = w.truth().velocity_ned_m_s.length_xy();
            monotonic = monotonic && v >= previous - 1e-9;
            previous = v;
        });
        EXPECT_TRUE(monotonic);
        EXPECT_NEAR(s.forward_speed(), c.top_speed_m_s, 1e-3 * c.top_speed_m_s);
        EXPECT_NEAR(s.truth().gyro_rad_s.z, 0.0, 1e-9);
    }
}

TEST(VehicleModels, MotorCurrentRisesWithTheCommandAndTheSpeedGap)
{
    // A motor at command c turning at fraction s of full speed draws
    // run * |c| + stall * |c - s| (1 A and 20 A by default). From rest at
    // full command the first 1 ms step leaves s = 1 - exp(-dt / tau); at
    // top speed only the running current is left.
    struct Case {
        Frame frame;
        uint8_t channels[4];
        unsigned count;
        double tau_s; // each model's motor lag
    };
    const Case cases[] = {
        {Frame::ROVER, {2}, 1, 0.25},
        {Frame::SKID, {0, 2}, 2, 0.15},
        {Frame::OMNI, {0, 1, 2, 3}, 4, 0.1},
        {Frame::BOAT, {2}, 1, 0.3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(sim::frame_name(c.frame));
        SimWorld s(c.frame);
        s.run(1.0);
        EXPECT_NEAR(s.truth().motor_current_a, 0.0, 1e-9) << "neutral draws nothing";
        for (unsigned i = 0; i < c.count; i++) {
            s.act.pulse[c.channels[i]] = 1900;
        }
        s.run(DT_S);
        const double first = double(c.count) * (1.0 + 20.0 * std::exp(-DT_S / c.tau_s));
        EXPECT_NEAR(s.truth().motor_current_a, first, 1e-6 * first);
        s.run(40.0);
        EXPECT_NEAR(s.truth().motor_current_a, double(c.count) * 1.0, 1e-3);
    }
}

TEST(SkidSteerModel, OppositeThrottlesTurnOnTheSpot)
{
    struct Case {
        uint16_t left_us, right_us;
        double sign;
    };
    const Case cases[] = {{1900, 1100, 1.0}, {1300, 1700, -1.0}};
    for (const Case &c : cases) {
        SimWorld s(Frame::SKID);
        s.act.pulse[0] = c.left_us;
        s.act.pulse[2] = c.right_us;
        double max_offset = 0.0;
        s.run(10.0, [&](const sim::World &w) {
            max_offset = std::max(max_offset, w.truth().position_ned_m.length());
        });
        const sim::SkidSteerModel model(sim::OutputAssignment{});
        const double side =
            std::fabs(double(c.left_us) - 1500.0) / 400.0 * model.params().max_wheel_speed_m_s;
        EXPECT_LT(max_offset, 1e-6);
        EXPECT_NEAR(s.truth().gyro_rad_s.z, c.sign * model.spin_rate_rad_s(side), 1e-6);
    }
}

TEST(OmniModel, MixedDemandsComeBackAsMotion)
{
    // The firmware's omni mixing tables (per motor: throttle, steering,
    // lateral factor), as the ESCs would receive their mix.
    struct OmniFrame {
        uint8_t type;
        unsigned motors;
        double factor[4][3];
    };
    const OmniFrame frames[] = {
        {1, 3, {{1, -1, -1}, {0, -1, 1}, {1, 1, 1}}},
        {2, 4, {{1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1}}},
        {3, 4, {{0, 1, 1}, {1, 0, 0}, {0, -1, 1}, {1, 0, 0}}},
    };
    struct Demand {
        double throttle, steering, lateral;
    };
    const Demand demands[] = {
        {0.3, 0.0, 0.0}, {0.0, 0.0, 0.3}, {0.0, -0.2, 0.0}, {0.2, 0.1, -0.2}, {-0.25, 0.0, 0.15},
    };
    for (const OmniFrame &fr : frames) {
        for (const Demand &d : demands) {
            SCOPED_TRACE(testing::Message() << "frame " << int(fr.type) << " demand " << d.throttle
                                            << "," << d.steering << "," << d.lateral);
            sim::OmniModel::Params p;
            p.frame_type = fr.type;
            auto model = std::make_unique<sim::OmniModel>(
                p, sim::ActuatorReader(sim::OutputAssignment::defaults_for(Frame::OMNI)));
            ASSERT_EQ(model->motor_count(), fr.motors);
            SimWorld s(std::move(model), sim::WorldConfig{});
            for (unsigned i = 0; i < fr.motors; i++) {
                const double mix = fr.factor[i][0] * d.throttle + fr.factor[i][1] * d.steering +
                                   fr.factor[i][2] * d.lateral;
                s.act.pulse[i] = uint16_t(std::lround(1500.0 + 400.0 * mix));
            }
            s.run(5.0);
            const sim::Vec3 v = sim::rotate_z(s.truth().velocity_ned_m_s, -s.truth().yaw_rad);
            // Rolling resistance keeps the body a little behind the wheels.
            EXPECT_NEAR(v.x, d.throttle * p.max_speed_m_s, 0.01);
            EXPECT_NEAR(v.y, d.lateral * p.max_speed_m_s, 0.01);
            EXPECT_NEAR(s.truth().gyro_rad_s.z, d.steering * p.max_yaw_rate_rad_s, 1e-6);
        }
    }
}

TEST(BoatModel, TurnsTowardsTheRudderMoreWithSpeed)
{
    struct Case {
        uint16_t rudder_us, throttle_us;
        double min_rate, max_rate; // yaw rate after 20 s, rad/s
    };
    const Case cases[] = {
        {1900, 1700, 0.2, 1.0},    // starboard at half throttle
        {1100, 1700, -1.0, -0.2},  // port
        {1900, 1900, 0.4, 1.5},    // faster: more flow over the rudder
        {1900, 1500, -1e-9, 1e-9}, // no way, no wash: no turn
        {1500, 1900, -1e-9, 1e-9}, // rudder centred: straight on
    };
    double half_throttle_rate = 0.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rudder_us << " " << c.throttle_us);
        SimWorld s(Frame::BOAT);
        s.act.pulse[0] = c.rudder_us;
        s.act.pulse[2] = c.throttle_us;
        s.run(20.0);
        const double rate = s.truth().gyro_rad_s.z;
        EXPECT_GE(rate, c.min_rate);
        EXPECT_LE(rate, c.max_rate);
        if (c.rudder_us == 1900 && c.throttle_us == 1700) {
            half_throttle_rate = rate;
        }
        if (c.rudder_us == 1900 && c.throttle_us == 1900) {
            EXPECT_GT(rate, half_throttle_rate);
        }
    }
}

TEST(BoatModel, CoastsToAStopAndDriftsWithTheCurrent)
{
    SimWorld s(Frame::BOAT);
    s.act.pulse[2] = 1900;
    s.run(20.0);
    ASSERT_GT(s.forward_speed(), 2.9);
    s.act.pulse[2] = 1500;
    const sim::Vec3 start = s.truth().position_ned_m;
    double previous = s.speed();
    bool slowing = true;
    s.run(40.0, [&](const sim::World &w) {
        const double v = w.truth().velocity_ned_m_s.length_xy();
        slowing = slowing && v <= previous + 1e-12;
        previous = v;
    });
    EXPECT_TRUE(slowing);
    EXPECT_LT(s.speed(), 0.01);
    const double coasted = (s.truth().position_ned_m - start).length();
    s.run(60.0);
    // Linear drag at low speed: the coast ends within a bounded distance.
    EXPECT_LT((s.truth().position_ned_m - start).length() - coasted, 0.05);

    sim::WorldConfig cfg;
    cfg.environment.current_east_m_s = 0.5;
    SimWorld drift(Frame::BOAT, cfg);
    drift.run(60.0);
    EXPECT_NEAR(drift.truth().velocity_ned_m_s.x, 0.0, 1e-3);
    EXPECT_NEAR(drift.truth().velocity_ned_m_s.y, 0.5, 1e-3);
}

TEST(SailboatModel, MakesWayOnAReachAndStallsHeadToWind)
{
    struct Case {
        float heading_deg;    // the wind comes from the north
        uint16_t mainsail_us; // winch: 1100 sheeted in .. 1900 let out
        double min_speed_m_s; // forward speed after a minute, at least
        double max_speed_m_s; // and at most
        const char *what;
    };
    const Case cases[] = {
        {90.0f, 1678, 0.8, 10.0, "beam reach, boom at 65 degrees"},
        {270.0f, 1678, 0.8, 10.0, "beam reach on the other tack"},
        {180.0f, 1900, 0.8, 10.0, "running, sheet let out"},
        {0.0f, 1100, -10.0, 0.0, "head to wind, sheeted in"},
        {0.0f, 1900, -10.0, 0.0, "head to wind, let out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::WorldConfig cfg = config_heading(c.heading_deg);
        cfg.environment.wind_speed_m_s = 5.0;
        cfg.environment.wind_from_deg = 0.0;
        SimWorld s(Frame::SAILBOAT, cfg);
        s.act.pulse[3] = c.mainsail_us;
        double max_forward = -1e9;
        s.run(60.0,
              [&](const sim::World &) { max_forward = std::max(max_forward, s.forward_speed()); });
        EXPECT_GE(s.forward_speed(), c.min_speed_m_s);
        EXPECT_LE(max_forward, c.max_speed_m_s);
    }
}

TEST(SailboatModel, HeelsToLeewardAsItsSideForceAndRightingArmBalance)
{
    // Steady sailing in 5 m/s from the north: the roll settles where the
    // sail's heeling moment F_y x heel_arm x cos(heel) meets the righting
    // moment g x righting_arm x sin(heel), to leeward (the wind from port
    // heels the boat to starboard, a positive roll). The accelerometer,
    // tilted with the hull, reads -g sin(heel) across the boat.
    struct Case {
        float heading_deg;
        uint16_t mainsail_us;
        double sign; // of the heel: +1 to starboard, -1 to port, 0 upright
        const char *what;
    };
    const Case cases[] = {
        {90.0f, 1678, 1.0, "beam reach, the wind from port"},
        {270.0f, 1678, -1.0, "beam reach, the wind from starboard"},
        {0.0f, 1900, 0.0, "head to wind, the sail luffing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::WorldConfig cfg = config_heading(c.heading_deg);
        cfg.environment.wind_speed_m_s = 5.0;
        cfg.environment.wind_from_deg = 0.0;
        auto owned = std::make_unique<sim::SailboatModel>(
            sim::OutputAssignment::defaults_for(Frame::SAILBOAT));
        const sim::SailboatModel &model = *owned;
        SimWorld s(std::move(owned), cfg);
        s.act.pulse[3] = c.mainsail_us;
        s.run(60.0);
        const sim::GroundTruth &t = s.truth();
        // The sail's side force in the wind the boat now sees.
        const sim::Vec3 apparent = sim::rotate_z(t.wind_ned_m_s - t.velocity_ned_m_s, -t.yaw_rad);
        const double boom = (c.mainsail_us - 1100) / 800.0 * model.params().max_sail_angle_rad;
        const double side = model.sail_force(apparent, boom).y;
        const double p = model.params().heel_arm_m, r = model.params().righting_arm_m;
        const double expected = std::atan(side * p / (sim::GRAVITY_M_S2 * r));
        EXPECT_NEAR(t.roll_rad, expected, 0.2 * PI / 180.0) << "side force " << side;
        if (c.sign == 0.0) {
            EXPECT_LT(std::fabs(t.roll_rad), 0.1 * PI / 180.0);
        } else {
            EXPECT_GT(t.roll_rad * c.sign, 0.5 * PI / 180.0);
        }
        EXPECT_NEAR(t.accel_body_m_s2.y, -sim::GRAVITY_M_S2 * std::sin(t.roll_rad), 0.05);
    }
}

TEST(SailboatModel, AGustHeelsTheBoatFurtherAndItRightsWhenTheWindDrops)
{
    // Heeled on a beam reach, the wind rises to 7 m/s: the heel grows with
    // the side force; becalmed, the boat rolls back upright within a few
    // rolls (the swing dies away).
    sim::WorldConfig cfg = config_heading(90.0f);
    cfg.environment.wind_speed_m_s = 5.0;
    SimWorld s(Frame::SAILBOAT, cfg);
    s.act.pulse[3] = 1678;
    s.run(40.0);
    const double before = s.truth().roll_rad;
    sim::EnvironmentConfig env = cfg.environment;
    env.wind_speed_m_s = 7.0;
    const char *why = nullptr;
    ASSERT_TRUE(s.world.environment().configure(env, why));
    s.run(20.0);
    const double gust = s.truth().roll_rad;
    EXPECT_GT(gust, before * 1.5) << "5 m/s " << before << " rad, 7 m/s " << gust << " rad";
    env.wind_speed_m_s = 0.0;
    ASSERT_TRUE(s.world.environment().configure(env, why));
    s.run(5.0);
    EXPECT_LT(std::fabs(s.truth().roll_rad), 0.2 * PI / 180.0);
    EXPECT_LT(std::fabs(s.truth().gyro_rad_s.x), 0.01);
}

TEST(BalanceBotModel, FallsUncontrolledAndStaysUpUnderControl)
{
    {
        SimWorld s(Frame::BALANCEBOT);
        double fell_at_s = -1.0;
        s.run(5.0, [&](const sim::World &w) {
            const auto &bot = static_cast<const sim::BalanceBotModel &>(w.model());
            if (fell_at_s < 0.0 && bot.fallen()) {
                fell_at_s = double(w.truth().time_us) * 1e-6;
            }
        });
        EXPECT_GT(fell_at_s, 0.2);
        EXPECT_LT(fell_at_s, 3.0);
        // Leaning forward from its initial lean: nose down, lying on the ground.
        EXPECT_NEAR(s.truth().pitch_rad, -1.4, 1e-9);
        s.run(5.0);
        EXPECT_LT(s.speed(), 1e-6);
    }
    {
        // A pitch controller with the firmware's default gains (P 1.8,
        // I 1.5, D 0.03) closing the loop through the pulses at 50 Hz: the
        // bot must be balanceable.
        SimWorld s(Frame::BALANCEBOT);
        double max_lean = 0.0;
        double integrator = 0.0;
        double cmd = 0.0;
        for (int i = 0; i < 20000; i++) {
            const double lean = -s.truth().pitch_rad;
            const double lean_rate = -s.truth().gyro_rad_s.y;
            if (i % 20 == 0) {
                integrator = std::clamp(integrator + 1.5 * lean * 0.02, -1.0, 1.0);
                cmd = std::clamp(1.8 * lean + integrator + 0.03 * lean_rate, -1.0, 1.0);
            }
            const uint16_t us = uint16_t(std::lround(1500.0 + 400.0 * cmd));
            s.act.pulse[0] = us;
            s.act.pulse[2] = us;
            ASSERT_TRUE(s.world.step(DT_S));
            max_lean = std::max(max_lean, std::fabs(lean));
        }
        const auto &bot = static_cast<const sim::BalanceBotModel &>(s.world.model());
        EXPECT_FALSE(bot.fallen());
        EXPECT_LT(max_lean, 0.1);
        EXPECT_LT(std::fabs(bot.lean_rad()), 0.01);
    }
}

} // namespace

// The balance bot on its simulated physics and sensor chips: booted and
// armed on the turntable, let go in Hold it must stay upright and near
// where it was let go; let go in Manual it drives where the throttle
// stick leans it, all judged from the world's truth.
#include "tests/scenario/control/ControlSim.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

using control_sim::Truth;

// Switch positions: 1295 Hold (MODE2), 1425 Acro (MODE3).
constexpr const char *MODES = "MODE2 4\nMODE3 1\n";
// Held level on the turntable from the start; the stick arms it from 30 s
// to 32.5 s (Hold from the start), and the table lets it go at 33 s, soon
// after, so that the pitch loop's integrator has little time to wind up
// against a body that cannot lean.
constexpr const char *HOLD_RC = "at 0 ch8 1295\n";
constexpr double RELEASE_S = 33.0;

class BalanceSim : public control_sim::ControlSim {
protected:
    void run_balancebot(unsigned duration_s, const std::string &rc)
    {
        std::ofstream(dir + "/script.txt") << "0 turntable 0 0 0\n"
                                           << RELEASE_S << " turntable off\n";
        run_frame_with("balancebot", duration_s, std::string(HOLD_RC) + ARM + rc, MODES,
                       "--script '" + dir + "/script.txt'");
    }
    void run_manual(unsigned duration_s, const std::string &rc)
    {
        std::ofstream(dir + "/script.txt") << "0 turntable 0 0 0\n"
                                           << RELEASE_S << " turntable off\n";
        run_frame_with("balancebot", duration_s, std::string(ARM) + rc, MODES,
                       "--script '" + dir + "/script.txt'");
    }
    // Speed along the heading (m/s, forward positive).
    static double forward(const Truth &t)
    {
        const double yaw = t.yaw_deg * 3.14159265358979 / 180.0;
        return t.vn_m_s * std::cos(yaw) + t.ve_m_s * std::sin(yaw);
    }
    double distance_from_release(const Truth &t) const
    {
        const Truth *r = at(RELEASE_S);
        return r == nullptr ? std::nan("") : std::hypot(t.pn_m - r->pn_m, t.pe_m - r->pe_m);
    }
};

TEST_F(BalanceSim, LetGoInHoldItStaysUprightAndNearby)
{
    run_balancebot(unsigned(RELEASE_S) + 62, "");
    const double end_s = RELEASE_S + 60.0;
    ASSERT_NE(at(end_s), nullptr) << "the truth ends early";
    // The largest lean any throttle asks of the pitch loop is
    // BAL_PITCH_MAX (10 deg); Hold asks for far less, only what leans the
    // bot back against its creep.
    const double worst =
        max_of(RELEASE_S, end_s, [](const Truth &t) { return std::fabs(t.pitch_deg); });
    EXPECT_LT(worst, 10.0) << "pitch reached " << worst << " deg in Hold";
    // Hold has no position loop: the bot creeps while its speed loop
    // takes out the lean its estimate gets wrong (a quarter of a degree of
    // accelerometer offset is 0.04 m/s^2 of push). Judged as the other
    // frames' stops are: within WP_RADIUS (2 m) + 1 m, and never faster
    // than a walk.
    const double far =
        max_of(RELEASE_S, end_s, [this](const Truth &t) { return distance_from_release(t); });
    EXPECT_LT(far, 3.0) << "crept " << far << " m from where it was let go";
    const double fastest = max_of(RELEASE_S, end_s, [](const Truth &t) { return t.speed(); });
    EXPECT_LT(fastest, 1.0) << "rolled at up to " << fastest << " m/s in Hold";
}

TEST_F(BalanceSim, HeldAtFortyDegreesItDisarmsAsCrashed)
{
    // Armed on the table, which then tips it to 40 deg of pitch and holds
    // it there: beyond the balance bot's CRASH_ANGLE (30 deg), so with
    // FS_CRASH_CHECK 1 the crash check disarms it at once (the counter a
    // wheeled rover waits for does not apply to a bot that cannot stand).
    constexpr double TIP_S = 36.0;
    std::ofstream(dir + "/script.txt") << "0 turntable 0 0 0\n" << TIP_S << " turntable 0 40 0\n";
    run_frame_with("balancebot", 45, std::string(HOLD_RC) + ARM,
                   std::string(MODES) + "FS_CRASH_CHECK 1\n", "--script '" + dir + "/script.txt'");
    const size_t text = console.find("GCS text (severity 0): Crash: Disarming");
    EXPECT_NE(text, std::string::npos) << console;
    EXPECT_EQ(console.find("GCS text (severity 0): Crash: Disarming", text + 1), std::string::npos)
        << "said once";
    int crash_errors = 0;
    for (const sim_log::Row &r : records("ERR")) {
        if (sim_log::num(r, "Subsys") == 12.0) {
            EXPECT_EQ(sim_log::num(r, "ECode"), 1.0);
            EXPECT_GE(sim_log::num(r, "TimeUS"), TIP_S * 1e6);
            crash_errors++;
        }
    }
    EXPECT_EQ(crash_errors, 1);
    std::vector<std::pair<double, double>> arms; // (ArmState, Method)
    for (const sim_log::Row &r : records("ARM")) {
        arms.push_back({sim_log::num(r, "ArmState"), sim_log::num(r, "Method")});
    }
    ASSERT_EQ(arms.size(), 2u) << "armed by the stick, disarmed by the crash check";
    EXPECT_EQ(arms[0].first, 1.0);
    EXPECT_EQ(arms[1], std::make_pair(0.0, 12.0));
}

TEST_F(BalanceSim, PushedInHoldItCatchesAShoveAndDisarmsWhenOneTipsItOver)
{
    // Let go in Hold, standing by 45 s, then shoved forward at the body.
    // A shove worth 0.5 m/s to a free body swings it at 0.5 / 0.3 m =
    // 1.7 rad/s about the axle: caught, it leans some 10 deg and within
    // 3 s is back under half of BAL_PITCH_MAX (5 deg), where it stays:
    // what lean remains is Hold's speed loop braking the roll that the
    // catch gave it (a stop from 1 m/s in 4 s leans it by
    // atan(0.25 / g) = 1.5 deg). One worth 4 m/s swings it at
    // 13 rad/s, past CRASH_ANGLE (30 deg) within a tenth of a second, far
    // beyond what the wheels can catch: the crash check (10 Hz) disarms
    // it with "Crash: Disarming" within 0.2 s of the truth passing the
    // angle, ERR 12/1 and the disarm's method 12.
    constexpr double PUSH_S = 45.0;
    constexpr double CRASH_ANGLE_DEG = 30.0;
    const auto lean = [](const Truth &t) { return std::fabs(t.pitch_deg); };
    struct Case {
        double push_m_s;
        bool falls;
    };
    const Case cases[] = {{0.5, false}, {4.0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.push_m_s);
        std::ofstream(dir + "/script.txt") << "0 turntable 0 0 0\n"
                                           << RELEASE_S << " turntable off\n"
                                           << PUSH_S << " push " << c.push_m_s << "\n";
        run_frame_with("balancebot", unsigned(PUSH_S) + 12, std::string(HOLD_RC) + ARM,
                       std::string(MODES) + "FS_CRASH_CHECK 1\n",
                       "--script '" + dir + "/script.txt'");
        ASSERT_NE(at(PUSH_S + 10.0), nullptr) << "the truth ends early";
        const double before = max_of(PUSH_S - 5.0, PUSH_S, lean);
        ASSERT_LT(before, 3.0) << "not standing before the push";
        const size_t text = console.find("GCS text (severity 0): Crash: Disarming");
        std::vector<double> crash_errors_s; // boot time of each ERR 12/1
        for (const sim_log::Row &r : records("ERR")) {
            if (sim_log::num(r, "Subsys") == 12.0 && sim_log::num(r, "ECode") == 1.0) {
                crash_errors_s.push_back(sim_log::num(r, "TimeUS") * 1e-6);
            }
        }
        if (!c.falls) {
            EXPECT_GT(max_of(PUSH_S, PUSH_S + 1.0, lean), 2.0) << "the push did not reach it";
            EXPECT_LT(max_of(PUSH_S, PUSH_S + 3.0, lean), CRASH_ANGLE_DEG);
            const double after = max_of(PUSH_S + 3.0, PUSH_S + 10.0, lean);
            std::string trace; // the lean after the push, for the message
            for (double t = PUSH_S; t < PUSH_S + 10.0; t += 0.5) {
                trace += " " + std::to_string(int(std::lround(at(t)->pitch_deg * 10.0)));
            }
            EXPECT_LT(after, 5.0) << "still leaning " << after
                                  << " deg 3 s after the push; pitch every 0.5 s (0.1 deg):"
                                  << trace;
            EXPECT_EQ(text, std::string::npos) << console;
            EXPECT_TRUE(crash_errors_s.empty());
            continue;
        }
        double crossed_s = -1.0; // boot time of the truth passing CRASH_ANGLE
        for (const Truth &t : rows) {
            if (t.t_s >= PUSH_S && lean(t) > CRASH_ANGLE_DEG) {
                crossed_s = t.boot_s;
                break;
            }
        }
        ASSERT_GT(crossed_s, 0.0) << "the push did not tip it over";
        EXPECT_NE(text, std::string::npos) << console;
        ASSERT_EQ(crash_errors_s.size(), 1u);
        EXPECT_GE(crash_errors_s[0], crossed_s);
        EXPECT_LE(crash_errors_s[0], crossed_s + 0.2);
        std::vector<sim_log::Row> disarms;
        for (const sim_log::Row &r : records("ARM")) {
            if (sim_log::num(r, "ArmState") == 0.0) {
                disarms.push_back(r);
            }
        }
        ASSERT_EQ(disarms.size(), 1u);
        EXPECT_EQ(sim_log::num(disarms[0], "Method"), 12.0);
        EXPECT_LE(sim_log::num(disarms[0], "TimeUS") * 1e-6, crossed_s + 0.2);
    }
}

TEST_F(BalanceSim, InManualTheStickLeansItAndCentredItCoasts)
{
    // Manual (the switch's first position) from the start. 1600 us for
    // 4 s leans it forward (a lean demand of a fifth of BAL_PITCH_MAX,
    // less the stick's dead zone), centred it coasts, 1400 us brakes it,
    // centred again it stands.
    run_manual(60, "at 36 ch3 1600\nat 40 ch3 1500\nat 48 ch3 1400\nat 52 ch3 1500\n");
    ASSERT_NE(at(59.0), nullptr) << "the truth ends early";
    const double worst =
        max_of(RELEASE_S, 59.0, [](const Truth &t) { return std::fabs(t.pitch_deg); });
    // BAL_PITCH_MAX (10 deg) + 2 deg: a fall lies at 80 deg.
    EXPECT_LT(worst, 12.0) << "pitch reached " << worst << " deg";
    const double driven = mean(39.5, 40.0, forward);
    EXPECT_GT(driven, 0.8) << "the forward stick drove it at " << driven << " m/s";
    // Coasting: a leaning bot would keep gaining speed (a lean of 1 deg
    // alone is 0.17 m/s^2, 1 m/s in 6 s).
    const double coast_start = mean(42.0, 43.0, forward);
    const double coast_end = mean(47.0, 48.0, forward);
    EXPECT_NEAR(coast_end, coast_start, 0.4)
        << "centred, the speed went from " << coast_start << " to " << coast_end << " m/s";
    const double fastest = max_of(RELEASE_S, 59.0, [](const Truth &t) { return t.speed(); });
    EXPECT_LT(fastest, 3.0) << "a modest stick drove it at up to " << fastest << " m/s";
    // The back stick takes most of the speed off (a lean back of the same
    // demand for as long as the forward one).
    const double braked = std::fabs(mean(53.0, 54.0, forward));
    EXPECT_LT(braked, 0.5 * coast_end) << "braked only to " << braked << " m/s";
}

TEST_F(BalanceSim, AtFullStickItLeansWhereTheIntegratorCanHoldIt)
{
    // Full forward stick asks for BAL_PITCH_MAX (10 deg) of lean. Holding
    // a lean phi takes an axle acceleration of g tan(phi); the motor
    // (8 m/s at full throttle, its torque falling with speed) gives that
    // only while the throttle climbs at g tan(phi) / 8 per second, and
    // only the integrator (ATC_BAL_I 4) climbs, at I x (lean - demand)
    // per second. The lean settles where
    //     phi - g tan(phi) / (I x 8 m/s) = 10 deg,
    // solved here by bisection: 14.6 deg, more than BAL_PITCH_MAX + 2.
    // The throttle nears its limit and the lean limit then takes the lean
    // back: the bot stays up and slows its lean.
    run_manual(48, "at 36 ch3 1900\nat 42 ch3 1500\n");
    ASSERT_NE(at(47.0), nullptr) << "the truth ends early";
    const double g = 9.80665, gain = 4.0 * 8.0, demand = 10.0 * M_PI / 180.0;
    double lo = demand, hi = 0.6;
    for (int i = 0; i < 60; i++) {
        const double mid = 0.5 * (lo + hi);
        (mid - g * std::tan(mid) / gain < demand ? lo : hi) = mid;
    }
    const double held_deg = 0.5 * (lo + hi) * 180.0 / M_PI;
    const double deepest = max_of(36.0, 42.0, [](const Truth &t) { return -t.pitch_deg; });
    EXPECT_NEAR(deepest, held_deg, 1.0) << "the deepest lean, against " << held_deg << " deg";
    const double worst = max_of(36.0, 47.0, [](const Truth &t) { return std::fabs(t.pitch_deg); });
    EXPECT_LT(worst, 20.0) << "pitch reached " << worst << " deg";
}

} // namespace

// Follow closed around the simulated rover (halvark-sim, the DCM over the
// simulated GPS, a scripted transmitter) with two scripted systems on
// SERIAL1 (--follow-target): system 2 stands 5 m ahead of the vehicle,
// then drives a 40 m square at 1.5 m/s, stops, drives on and falls
// silent; system 3 wanders about from 20 s and never stops sending. The
// vehicle's motion is judged from the world's truth against the square
// worked out here from the script.
#include "tests/scenario/control/ControlSim.hpp"

#include <algorithm>
#include <fstream>

namespace {

using control_sim::Truth;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// System 2: 5 m north of the vehicle facing north; from 40 s a 40 m
// square clockwise at 1.5 m/s (26.667 s a side), standing from 146.667 s,
// west again from 156 s and silent from 166 s.
constexpr double LEG_S = 40.0 / 1.5;
constexpr double GO_S = 40.0;
constexpr double END_S = GO_S + 4.0 * LEG_S;
constexpr const char *TARGET_2 = "sysid 2\nport 1\nstart 5 0 0\n"
                                 "at 40 speed 1.5\n"
                                 "at 66.6667 heading 90\n"
                                 "at 93.3333 heading 180\n"
                                 "at 120 heading 270\n"
                                 "at 146.6667 stop\n"
                                 "at 156 speed 1.5\n"
                                 "at 166 silent\n";
// System 3: 30 m east, circling, from 20 s on.
constexpr const char *TARGET_3 = "sysid 3\nport 1\nstart 0 30 0\nat 0 silent\n"
                                 "at 20 talk\nat 20 speed 1\nat 20 turn 6\n";

// Where system 2 is at t (north, east from the vehicle's start) and its
// heading (degrees) on the square.
void square(double t, double &n, double &e, double &heading_deg)
{
    const double s = std::min(std::max(t - GO_S, 0.0), 4.0 * LEG_S) * 1.5;
    if (s <= 40.0) {
        n = 5.0 + s, e = 0.0, heading_deg = 0.0;
    } else if (s <= 80.0) {
        n = 45.0, e = s - 40.0, heading_deg = 90.0;
    } else if (s <= 120.0) {
        n = 45.0 - (s - 80.0), e = 40.0, heading_deg = 180.0;
    } else {
        n = 5.0, e = 40.0 - (s - 120.0), heading_deg = 270.0;
    }
}

class FollowSim : public control_sim::ControlSim {};

TEST_F(FollowSim, FollowsTheSquareFiveMetresBehindAndStopsWhenTheTargetDoes)
{
    std::ofstream(dir + "/t2.txt") << TARGET_2;
    std::ofstream(dir + "/t3.txt") << TARGET_3;
    // Follow on the switch's second position from 35 s.
    run_frame_with("rover", 190, std::string(ARM) + "at 35 ch8 1295\n",
                   "MODE2 6\nFOLL_ENABLE 1\nFOLL_OFS_TYPE 1\nATC_STR_RAT_FF 0.6\n",
                   "--follow-target '" + dir + "/t2.txt' --follow-target '" + dir + "/t3.txt'");
    ASSERT_FALSE(rows.empty());
    const Truth &home = rows.front();

    EXPECT_EQ(count_of(console, "GCS text (severity 6): Follow: following system 2"), 1U)
        << console;
    EXPECT_EQ(count_of(console, "following system 3"), 0U) << console;
    EXPECT_EQ(count_of(console, "GCS text (severity 6): Relative follow offset loaded"), 1U)
        << console;

    // Within 2 m of the point 5 m behind the target on the straight legs:
    // from 15 s after the start, and on each leg after a corner once the
    // corner's cut is closed (FOLL_POS_P 0.1 closes a gap with a 10 s time
    // constant, so the last 8 s of each leg); 5 +- 2.5 m from the target
    // throughout.
    double worst_point = 0.0;
    double closest = 1e9;
    double farthest = 0.0;
    for (const Truth &r : rows) {
        if (r.t_s < GO_S + 15.0 || r.t_s > END_S) {
            continue;
        }
        double n = 0.0, e = 0.0, h = 0.0;
        square(r.t_s, n, e, h);
        const double vn = r.pn_m - home.pn_m;
        const double ve = r.pe_m - home.pe_m;
        const double spacing = std::hypot(n - vn, e - ve);
        closest = std::min(closest, spacing);
        farthest = std::max(farthest, spacing);
        const double into_leg = std::fmod(r.t_s - GO_S, LEG_S);
        if (r.t_s >= GO_S + LEG_S && into_leg < LEG_S - 8.0) {
            continue;
        }
        const double hr = h * 3.14159265358979323846 / 180.0;
        const double pn = n - 5.0 * std::cos(hr);
        const double pe = e - 5.0 * std::sin(hr);
        worst_point = std::max(worst_point, std::hypot(pn - vn, pe - ve));
    }
    EXPECT_LT(worst_point, 2.0);
    EXPECT_GT(closest, 2.5);
    EXPECT_LT(farthest, 7.5);

    // The target stands from 146.7 s: stopped within 5 s. Having run past
    // the point while braking, the vehicle creeps back toward it at a
    // tenth of the gap a second, never more than a fraction of walking
    // pace, and gets nowhere much.
    const double standing = max_of(END_S + 5.0, 156.0, [](const Truth &t) { return t.speed(); });
    EXPECT_LT(standing, 0.3);
    const Truth &settled = *at(END_S + 5.0);
    const Truth &before_go = *at(156.0);
    EXPECT_LT(std::hypot(before_go.pn_m - settled.pn_m, before_go.pe_m - settled.pe_m), 1.5);
    // Moving again from 156 s, then silent from 166 s: the last position
    // counts for 3 s, then the vehicle brakes (about a second, rocking
    // back a little); system 3, still sending after 15 s of silence,
    // never moves it.
    EXPECT_GT(max_of(160.0, 166.0, [](const Truth &t) { return t.speed(); }), 1.0);
    EXPECT_LT(max_of(170.5, 190.0, [](const Truth &t) { return t.speed(); }), 0.3);
    EXPECT_LT(max_of(171.0, 190.0, [](const Truth &t) { return t.speed(); }), 0.1);
    const Truth &braked = *at(171.0);
    const Truth &last = rows.back();
    EXPECT_LT(std::hypot(last.pn_m - braked.pn_m, last.pe_m - braked.pe_m), 0.3);

    // One FOLL record per position of system 2: 5 a second.
    size_t foll = 0;
    for (const sim_log::Row &r : records("FOLL")) {
        const double t = sim_log::num(r, "TimeUS") * 1e-6;
        foll += (t >= 50.0 && t < 150.0) ? 1 : 0;
    }
    EXPECT_NEAR(double(foll), 500.0, 3.0);
}

TEST_F(FollowSim, BadScriptLineIsRefusedNamingIt)
{
    std::ofstream(dir + "/bad.txt") << "sysid 2\nat 10 speed fast\n";
    std::string out;
    const int rc = host_tools::run(std::string("'") + HK_SIM_BINARY +
                                       "' --speedup 0 --wipe --duration 1 --state-dir '" + dir +
                                       "/state' --follow-target '" + dir + "/bad.txt'",
                                   out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("line 2"), std::string::npos) << out;
}

} // namespace

// SmartRTL closed around the simulated rover (halvark-sim, the DCM over the
// simulated GPS, a scripted transmitter): the outbound leg is driven in
// Acro (the steering stick holds a turn rate, the throttle a speed), and
// the motion is judged against the world's truth.
// - A figure-eight of two circles through a point C 40 m north, then 40 m
//   on: the return keeps to the outbound track without the circles and
//   stops at home.
// - RTL_SPEED 0.5 drives the return at 0.5 m/s.
// - The radio failsafe's SmartRTL actions, with and without a path.
// - A small path fills ("Low on space!").
#include "tests/scenario/control/ControlSim.hpp"

#include <algorithm>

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

// Distance (m) from p to the segment a-b in the horizontal plane.
double to_segment(double pn, double pe, double an, double ae, double bn, double be)
{
    const double dn = bn - an;
    const double de = be - ae;
    const double len2 = dn * dn + de * de;
    double s = len2 > 0.0 ? ((pn - an) * dn + (pe - ae) * de) / len2 : 0.0;
    s = std::min(1.0, std::max(0.0, s));
    return std::hypot(pn - (an + s * dn), pe - (ae + s * de));
}

// Switch positions: 1165 Manual, 1295 SmartRTL, 1425 Acro.
constexpr const char *MODES = "MODE2 12\nMODE3 1\nATC_STR_RAT_FF 0.6\n";
// Acro from 33 s at about 2 m/s: north to C (40 m, at 53 s), a right
// circle (a 1550 µs stick turns 0.17 rad/s: 37 s a turn), a left one,
// then north 40 m; stopped from 147 s, SmartRTL at 150 s.
constexpr const char *FIGURE_EIGHT = "at 33 ch8 1425\nat 33 ch3 1715\nat 53 ch1 1550\n"
                                     "at 90 ch1 1450\nat 127 ch1 1500\nat 147 ch3 1500\n"
                                     "at 150 ch8 1295\n";

class SmartRTLSim : public control_sim::ControlSim {
protected:
    const Truth &home() const { return rows.front(); }
    double from_home(const Truth &t) const
    {
        return std::hypot(t.pn_m - home().pn_m, t.pe_m - home().pe_m);
    }
    // The first MODE record's time (s) entering mode with reason, or -1.
    double mode_time(double mode, double reason)
    {
        for (const sim_log::Row &r : records("MODE")) {
            if (sim_log::num(r, "ModeNum") == mode && sim_log::num(r, "Rsn") == reason) {
                return sim_log::num(r, "TimeUS") * 1e-6;
            }
        }
        return -1.0;
    }
};

TEST_F(SmartRTLSim, FigureEightReturnsAlongThePathWithoutTheCircles)
{
    run_frame("rover", 220, std::string(ARM) + FIGURE_EIGHT, MODES);
    ASSERT_FALSE(rows.empty());
    const Truth &c = *at(53.0);
    EXPECT_NEAR(c.pn_m - home().pn_m, 40.0, 3.0) << "C is not 40 m north";
    const Truth &end = *at(150.0);
    EXPECT_GT(end.pn_m - home().pn_m, 75.0) << "the drive ended " << end.pn_m << " m north";
    EXPECT_LT(end.speed(), 0.1) << "not stopped before SmartRTL";
    // The circles went at least 20 m east and west of the line.
    const double east = max_of(53.0, 90.0, [](const Truth &t) { return t.pe_m; });
    const double west = max_of(90.0, 127.0, [](const Truth &t) { return -t.pe_m; });
    EXPECT_GT(east, 20.0);
    EXPECT_GT(west, 20.0);

    // The records: points cut from the circles (1) and dropped as
    // straight (2).
    size_t pruned = 0, simplified = 0;
    for (const sim_log::Row &r : records("SRTL")) {
        pruned += sim_log::num(r, "Action") == 1.0 ? 1 : 0;
        simplified += sim_log::num(r, "Action") == 2.0 ? 1 : 0;
    }
    EXPECT_GE(pruned, 10u) << "the circles were not cut";
    EXPECT_GE(simplified, 30u) << "the straight legs were not simplified";
    EXPECT_EQ(count_of(console, "GCS text (severity 6): Reached destination"), 1U) << console;

    // The outbound track without the circles: the legs before C and after
    // them, as truth samples.
    std::vector<const Truth *> track;
    for (const Truth &t : rows) {
        if ((t.t_s >= 30.0 && t.t_s <= 53.0) || (t.t_s >= 127.0 && t.t_s <= 150.0)) {
            track.push_back(&t);
        }
    }
    // The return, from where the rover is back past its stopping point
    // (a car-like rover turns round first, on a radius of its own) until
    // it rests: every sample within 2.5 m of that track.
    double worst = 0.0, worst_t = 0.0;
    bool back = false;
    double rest_t = -1.0;
    for (const Truth &t : rows) {
        if (t.t_s < 150.0) {
            continue;
        }
        back |= t.pn_m < end.pn_m - 3.0;
        if (!back) {
            continue;
        }
        double d = 1e9;
        for (size_t k = 1; k < track.size(); k++) {
            d = std::min(d, to_segment(t.pn_m, t.pe_m, track[k - 1]->pn_m, track[k - 1]->pe_m,
                                       track[k]->pn_m, track[k]->pe_m));
        }
        if (d > worst) {
            worst = d;
            worst_t = t.t_s;
        }
        if (rest_t < 0.0 && from_home(t) < 2.5 && t.speed() < 0.1) {
            rest_t = t.t_s;
        }
    }
    EXPECT_TRUE(back) << "never drove back";
    EXPECT_LE(worst, 2.5) << "strayed " << worst << " m from the track at " << worst_t << " s";
    ASSERT_GT(rest_t, 0.0) << "never came to rest at home";
    const double late = max_of(rest_t, 220.0, [this](const Truth &t) { return from_home(t); });
    EXPECT_LT(late, 2.5) << "moved " << late << " m from home after arriving";
    // Settled: the navigator's last correction is over within 5 s.
    EXPECT_LT(max_of(rest_t + 5.0, 220.0, [](const Truth &t) { return t.speed(); }), 0.1);
}

TEST_F(SmartRTLSim, RtlSpeedKeepsItsFraction)
{
    // North 30 m, stopped, SmartRTL at 55 s with RTL_SPEED 0.5.
    run_frame("rover", 150,
              std::string(ARM) + "at 33 ch8 1425\nat 33 ch3 1715\nat 48 ch3 1500\nat 55 ch8 1295\n",
              std::string(MODES) + "RTL_SPEED 0.5\n");
    ASSERT_FALSE(rows.empty());
    const double out_m = from_home(*at(55.0));
    ASSERT_GT(out_m, 25.0);
    // The middle half of the way back.
    double sum = 0.0;
    unsigned n = 0;
    for (const Truth &t : rows) {
        const double d = from_home(t);
        if (t.t_s > 55.0 && d > out_m * 0.25 && d < out_m * 0.75) {
            sum += t.speed();
            n++;
        }
    }
    ASSERT_GT(n, 0u);
    EXPECT_NEAR(sum / n, 0.5, 0.1) << "returned at " << sum / n << " m/s";
    EXPECT_EQ(count_of(console, "GCS text (severity 6): Reached destination"), 1U) << console;
}

TEST_F(SmartRTLSim, RadioFailsafeActions)
{
    struct Case {
        const char *defaults;
        double mode;
        double reason;
        bool refused_by_switch;
    };
    const Case cases[] = {
        // SmartRTL else RTL else Hold: SmartRTL with a path.
        {"FS_ACTION 3\n", 12, 4, false},
        // Without a path (SRTL_POINTS 0) the switch is refused and the
        // failsafe falls to RTL.
        {"FS_ACTION 3\nSRTL_POINTS 0\n", 11, 4, true},
        // SmartRTL else Hold: Hold with its own reason.
        {"FS_ACTION 4\nSRTL_POINTS 0\n", 4, 25, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.defaults);
        // North from 33 s; the switch tries SmartRTL at 40 s and goes
        // back to Acro; the transmitter falls silent at 45 s.
        run_frame("rover", 110,
                  std::string(ARM) +
                      "at 33 ch8 1425\nat 33 ch3 1715\nat 40 ch8 1295\nat 40.5 ch8 1425\n"
                      "at 45 silence 100\n",
                  std::string(MODES) + k.defaults);
        ASSERT_FALSE(rows.empty());
        EXPECT_NE(console.find("GCS text (severity 4): Radio Failsafe"), std::string::npos)
            << console;
        EXPECT_EQ(console.find("Flight mode change failed") != std::string::npos,
                  k.refused_by_switch)
            << console;
        EXPECT_GT(mode_time(k.mode, k.reason), 45.0) << "no MODE " << k.mode << " Rsn " << k.reason;
        if (k.mode == 12) {
            // The same return: home and at rest.
            EXPECT_LT(from_home(rows.back()), 2.5);
            EXPECT_LT(rows.back().speed(), 0.1);
        }
    }
}

TEST_F(SmartRTLSim, ASmallPathSaysItIsLowOnSpace)
{
    // SRTL_POINTS 20: circling from 35 s fills it faster than the
    // clean-ups can shorten it; the text repeats at most every 10 s.
    run_frame("rover", 120, std::string(ARM) + "at 33 ch8 1425\nat 33 ch3 1715\nat 35 ch1 1600\n",
              std::string(MODES) + "SRTL_POINTS 20\n");
    const size_t texts = count_of(console, "GCS text (severity 6): SmartRTL Low on space!");
    EXPECT_GE(texts, 2u) << console;
    EXPECT_LE(texts, 9u) << "more often than every 10 s over 85 s";
    double most = 0.0;
    for (const sim_log::Row &r : records("SRTL")) {
        most = std::max(most, sim_log::num(r, "NumPts"));
        EXPECT_EQ(sim_log::num(r, "MaxPts"), 20.0);
    }
    EXPECT_LE(most, 20.0);
    EXPECT_EQ(console.find("SmartRTL deactivated"), std::string::npos) << console;
}

} // namespace

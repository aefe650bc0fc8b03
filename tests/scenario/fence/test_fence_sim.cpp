// The geofence around the simulated rover in halvark-sim: a breach of the
// circle around home in Manual and the fence's reaction, and simple
// avoidance holding the rover short of the circle in Acro. Motion is
// judged from the world's truth against the rover's position at arming
// (home), with the test's own flat geometry.
#include "tests/scenario/control/ControlSim.hpp"

#include <cmath>

namespace {

using control_sim::Truth;

class FenceSim : public control_sim::ControlSim {
protected:
    // Home: where the rover stood when it armed (30 s).
    double home_n = 0.0, home_e = 0.0;
    void take_home()
    {
        const Truth *t = at(30.0);
        ASSERT_NE(t, nullptr);
        home_n = t->pn_m;
        home_e = t->pe_m;
    }
    double from_home(const Truth &t) const { return std::hypot(t.pn_m - home_n, t.pe_m - home_e); }
    double from_home_at(double t_s) const
    {
        const Truth *t = at(t_s);
        return t != nullptr ? from_home(*t) : std::nan("");
    }
    std::vector<sim_log::Row> records_where(const char *type, const char *field, double value)
    {
        std::vector<sim_log::Row> out;
        for (const sim_log::Row &r : records(type)) {
            if (sim_log::num(r, field) == value) {
                out.push_back(r);
            }
        }
        return out;
    }
};

// Manual, the circle of 30 m, FENCE_ACTION 2: the rover drives straight
// out at about 2 m/s from 33 s and keeps the stick there.
TEST_F(FenceSim, CircleBreachInManualHoldsOnceAndStandsQuiet)
{
    run_frame("rover", 80, std::string(ARM) + "at 33 ch3 1715\n",
              "FENCE_ENABLE 1\nFENCE_TYPE 2\nFENCE_RADIUS 30\nFENCE_ACTION 2\nAVOID_ENABLE 0\n");
    take_home();
    // One switch to Hold (mode 4) for the failsafe (reason 4).
    const auto holds = records_where("MODE", "ModeNum", 4);
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(sim_log::num(holds[0], "Rsn"), 4);
    const double hold_s = sim_log::num(holds[0], "TimeUS") * 1e-6;
    // Within one 10 Hz check (at most 0.2 m at 2 m/s) of the 30 m circle,
    // with the estimate's error.
    EXPECT_NEAR(from_home_at(hold_s), 30.0, 1.5) << "at " << hold_s << " s";
    // ERR 9/2 once, and nothing more while it stands outside.
    const auto errs = records_where("ERR", "Subsys", 9);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(sim_log::num(errs[0], "ECode"), 2);
    // Held: at rest outside until the end.
    EXPECT_LT(mean(hold_s + 5.0, 80.0, [](const Truth &t) { return t.speed(); }), 0.1);
    EXPECT_GT(from_home_at(79.0), 30.0);
}

// After the Hold the pilot takes over (a mode switch back to Manual): for
// 10 s nothing is reported; out at 50 m (20 m past the first report) Hold
// again; taken over again and reversed back inside: ERR 9/0 once.
TEST_F(FenceSim, PilotRecoveryThenSecondBreachThenBackInside)
{
    const std::string rc = std::string(ARM) + "at 33 ch3 1715\n"
                                              "at 55 ch8 1295\nat 55.5 ch8 1165\n"
                                              "at 75 ch8 1295\nat 75.5 ch8 1165\nat 75.5 ch3 1285\n"
                                              "at 95 ch3 1500\n";
    run_frame("rover", 105, rc,
              "FENCE_ENABLE 1\nFENCE_TYPE 2\nFENCE_RADIUS 30\nFENCE_ACTION 2\nAVOID_ENABLE 0\n");
    take_home();
    const auto holds = records_where("MODE", "ModeNum", 4);
    ASSERT_EQ(holds.size(), 2u);
    const double first_s = sim_log::num(holds[0], "TimeUS") * 1e-6;
    const double second_s = sim_log::num(holds[1], "TimeUS") * 1e-6;
    EXPECT_NEAR(from_home_at(first_s), 30.0, 1.5);
    // Not within the 10 s after the pilot's last mode change before it
    // (back to Manual, mode 0), and 20 m on.
    double takeover_s = 0.0;
    for (const sim_log::Row &r : records_where("MODE", "ModeNum", 0)) {
        const double t_s = sim_log::num(r, "TimeUS") * 1e-6;
        if (t_s > first_s && t_s < second_s) {
            takeover_s = t_s;
        }
    }
    ASSERT_GT(takeover_s, first_s);
    EXPECT_GE(second_s - takeover_s, 10.0);
    EXPECT_LE(second_s - takeover_s, 10.3);
    EXPECT_GE(from_home_at(second_s), 49.0) << "second Hold at " << second_s << " s";
    const auto errs = records_where("ERR", "Subsys", 9);
    ASSERT_EQ(errs.size(), 3u);
    EXPECT_EQ(sim_log::num(errs[0], "ECode"), 2);
    EXPECT_EQ(sim_log::num(errs[1], "ECode"), 2);
    EXPECT_EQ(sim_log::num(errs[2], "ECode"), 0);
    const double cleared_s = sim_log::num(errs[2], "TimeUS") * 1e-6;
    EXPECT_LT(from_home_at(cleared_s), 30.5);
    EXPECT_LT(from_home_at(104.0), 30.0);
}

// The other reactions to the same breach: FENCE_ACTION 1 drives home in
// RTL (mode 11, reason 4) and says it arrived; 5 disarms by the fence
// (ARM record, method 15) and the rover rolls to a stop outside.
TEST_F(FenceSim, ActionOneReturnsHome)
{
    run_frame("rover", 110, std::string(ARM) + "at 33 ch3 1715\n",
              "FENCE_ENABLE 1\nFENCE_TYPE 2\nFENCE_RADIUS 30\nFENCE_ACTION 1\nAVOID_ENABLE 0\n");
    take_home();
    const auto rtl = records_where("MODE", "ModeNum", 11);
    ASSERT_EQ(rtl.size(), 1u);
    EXPECT_EQ(sim_log::num(rtl[0], "Rsn"), 4);
    EXPECT_NEAR(from_home_at(sim_log::num(rtl[0], "TimeUS") * 1e-6), 30.0, 1.5);
    EXPECT_NE(console.find("Reached destination"), std::string::npos);
    // Home again: within the waypoint radius and the estimate's error.
    EXPECT_LT(from_home_at(109.0), 5.0);
    const auto errs = records_where("ERR", "Subsys", 9);
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(sim_log::num(errs[0], "ECode"), 2);
}

TEST_F(FenceSim, ActionFiveDisarms)
{
    run_frame("rover", 70, std::string(ARM) + "at 33 ch3 1715\n",
              "FENCE_ENABLE 1\nFENCE_TYPE 2\nFENCE_RADIUS 30\nFENCE_ACTION 5\nAVOID_ENABLE 0\n");
    take_home();
    const auto disarms = records_where("ARM", "ArmState", 0);
    ASSERT_EQ(disarms.size(), 1u);
    EXPECT_EQ(sim_log::num(disarms[0], "Method"), 15);
    const double disarm_s = sim_log::num(disarms[0], "TimeUS") * 1e-6;
    EXPECT_NEAR(from_home_at(disarm_s), 30.0, 1.5);
    // No mode change for the breach; at rest once the wheels coast out.
    EXPECT_TRUE(records_where("MODE", "ModeNum", 4).empty());
    EXPECT_LT(mean(disarm_s + 15.0, 70.0, [](const Truth &t) { return t.speed(); }), 0.1);
}

// The fence switched on far outside (the fence switch, auxiliary function
// 11, on channel 7 at about 115 m out): deeper than 100 m the way back may
// not be clear, so it holds (reason 10) whatever FENCE_ACTION says.
TEST_F(FenceSim, EnabledFarOutsideHoldsForADeepBreach)
{
    run_frame("rover", 100, std::string(ARM) + "at 33 ch3 1715\nat 91 ch7 1900\n",
              "FENCE_ENABLE 0\nFENCE_TYPE 2\nFENCE_RADIUS 10\nFENCE_ACTION 1\nAVOID_ENABLE 0\n"
              "RC7_OPTION 11\n");
    take_home();
    const auto holds = records_where("MODE", "ModeNum", 4);
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(sim_log::num(holds[0], "Rsn"), 10);
    const double hold_s = sim_log::num(holds[0], "TimeUS") * 1e-6;
    EXPECT_GT(from_home_at(hold_s), 110.0);
    EXPECT_TRUE(records_where("MODE", "ModeNum", 11).empty()) << "no RTL";
    const auto errs = records_where("ERR", "Subsys", 9);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(sim_log::num(errs[0], "ECode"), 2);
}

// Acro, the circle of 30 m, margin 2 m, avoidance as it comes: the stick
// asks 2 m/s straight out; the rover stops short of the margin.
TEST_F(FenceSim, AvoidanceInAcroStopsShortOfTheMargin)
{
    run_frame("rover", 75, std::string(ARM) + "at 33 ch8 1295\nat 34 ch3 1715\n",
              "MODE2 1\nFENCE_ENABLE 1\nFENCE_TYPE 2\nFENCE_RADIUS 30\nFENCE_MARGIN 2\n");
    take_home();
    const double farthest = max_of(30.0, 75.0, [this](const Truth &t) { return from_home(t); });
    EXPECT_LT(farthest, 29.0) << "reached " << farthest << " m";
    // Held 2 m inside the circle (the estimate's error on top): the
    // estimate's noise moves it back and forth by a few decimetres only.
    const auto dist = [this](const Truth &t) { return from_home(t); };
    EXPECT_NEAR(mean(60.0, 75.0, dist), 28.0, 1.0);
    const double nearest = -max_of(60.0, 75.0, [this](const Truth &t) { return -from_home(t); });
    EXPECT_LT(max_of(60.0, 75.0, dist) - nearest, 1.0);
    // No breach, no Hold.
    EXPECT_TRUE(records_where("ERR", "Subsys", 9).empty());
    // SA while limiting, at most every 100 ms.
    const auto sa = records_where("SA", "State", 1);
    ASSERT_FALSE(sa.empty());
    for (size_t i = 1; i < sa.size(); i++) {
        const double gap_ms =
            (sim_log::num(sa[i], "TimeUS") - sim_log::num(sa[i - 1], "TimeUS")) * 1e-3;
        EXPECT_GT(gap_ms, 99.0) << i;
    }
}

} // namespace

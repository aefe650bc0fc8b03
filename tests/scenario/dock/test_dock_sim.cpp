// Dock closed around the simulated rover (halvark-sim, the DCM over the
// simulated GPS, a scripted transmitter) with the simulator's landing
// target (--landing-target): a beacon on the ground and a camera on the
// vehicle whose companion sends LANDING_TARGET on SERIAL2, or an IR-LOCK
// camera on I2C bus 1. The vehicle starts at home facing north; the texts
// come from the log's MSG records, the motion from the world's truth.
//
// Bounds. At the stop the camera is within 1 m of the beacon, where the
// companion's errors (0.5 deg on the angles, 2 % of the distance) are
// about 2 cm; the rest of the error is the estimate the filter carries
// from farther out (a degree of heading error at 12 m is 21 cm, and the
// simulated GPS wanders by some centimetres), so docking is judged at
// DOCK_STOP_DIST + 0.2 m and the standing estimate within 30 cm.
#include "tests/scenario/ScriptChecks.hpp"
#include "tests/scenario/control/ControlSim.hpp"

#include <algorithm>

namespace {

using control_sim::Truth;
constexpr double PI = 3.14159265358979323846;

// Enable the estimator on the companion, Dock on the switch's second
// position.
constexpr const char *PLND = "PLND_ENABLED 1\nPLND_TYPE 1\nMODE2 8\n";
// Dock from 40 s.
constexpr const char *DOCK_AT_40 = "at 40 ch8 1295\n";

struct Msg {
    double t_s;
    std::string text;
};

class DockSim : public control_sim::ControlSim {
protected:
    std::vector<Msg> messages()
    {
        std::vector<Msg> out;
        for (const sim_log::Row &r : records("MSG")) {
            out.push_back({sim_log::num(r, "TimeUS") * 1e-6, r.at("Message")});
        }
        return out;
    }
    // The times of the messages starting with text.
    std::vector<double> times_of(const std::vector<Msg> &msgs, const std::string &text)
    {
        std::vector<double> t;
        for (const Msg &m : msgs) {
            if (m.text.compare(0, text.size(), text) == 0) {
                t.push_back(m.t_s);
            }
        }
        return t;
    }
    std::vector<int> modes()
    {
        std::vector<int> out;
        for (const sim_log::Row &r : records("MODE")) {
            out.push_back(int(sim_log::num(r, "ModeNum")));
        }
        return out;
    }
    // The camera (body offset fwd_m ahead of the truth's point) to the
    // beacon at (n, e), horizontally.
    static double camera_to_beacon(const Truth &t, double fwd_m, double n, double e)
    {
        const double yaw = t.yaw_deg * PI / 180.0;
        return std::hypot(n - (t.pn_m + fwd_m * std::cos(yaw)),
                          e - (t.pe_m + fwd_m * std::sin(yaw)));
    }
};

TEST_F(DockSim, FindsTheBeaconDocksOnItAndRidesOutALoss)
{
    // The camera sees nothing for the first 10 s (the log is open by
    // then) and again from 48 s for 4 s, on the way in.
    run_frame_with("rover", 90, std::string(ARM) + DOCK_AT_40, PLND,
                   "--landing-target 12,0 --fault landing-target:stop@0+10 "
                   "--fault landing-target:stop@48+4");
    ASSERT_FALSE(rows.empty());
    const std::vector<Msg> msgs = messages();

    // Found at the first frame after 10 s, acquired 2 s later.
    const std::vector<double> found = times_of(msgs, "PrecLand: Target Found");
    const std::vector<double> complete = times_of(msgs, "PrecLand: Init Complete");
    ASSERT_EQ(found.size(), 2U);
    ASSERT_EQ(complete.size(), 2U);
    EXPECT_GE(found[0], 10.0);
    EXPECT_LT(found[0], 10.2);
    EXPECT_GE(complete[0] - found[0], 2.0);
    EXPECT_LE(complete[0] - found[0], 2.1);

    // Standing: the estimate (PL pX, pY, cm north and east of the
    // vehicle) against the truth. On the ground the filter's measurement
    // noise (from the target's height below the camera) is 2 cm, so the
    // estimate follows each frame's 2 % range noise (24 cm at 12 m): the
    // bound is on the mean, and the spread is the camera's.
    double sum_n = 0.0, sum_e = 0.0, sum_sq = 0.0;
    unsigned pl_standing = 0;
    for (const sim_log::Row &r : records("PL")) {
        const double t = sim_log::num(r, "TimeUS") * 1e-6;
        if (t < 15.0 || t >= 29.0) {
            continue;
        }
        pl_standing++;
        EXPECT_EQ(sim_log::num(r, "TAcq"), 1.0);
        EXPECT_EQ(sim_log::num(r, "Heal"), 1.0);
        const Truth &tr = *at(t);
        const double dn = (12.0 - tr.pn_m) * 100.0 - sim_log::num(r, "pX");
        const double de = (0.0 - tr.pe_m) * 100.0 - sim_log::num(r, "pY");
        sum_n += dn;
        sum_e += de;
        sum_sq += dn * dn + de * de;
    }
    ASSERT_GT(pl_standing, 0U);
    EXPECT_LT(std::hypot(sum_n / pl_standing, sum_e / pl_standing), 30.0);
    EXPECT_LT(std::sqrt(sum_sq / pl_standing), 60.0);
    // One record per 40 ms of the 400 Hz task: 350 in 14 s.
    EXPECT_NEAR(double(pl_standing), 350.0, 2.0);

    // The loss on the way in: lost 2 s after the last frame (48 s), found
    // again at 52 s and acquired 2 s later, Dock kept throughout.
    const std::vector<double> lost = times_of(msgs, "PrecLand: Target Lost");
    ASSERT_GE(lost.size(), 1U);
    EXPECT_NEAR(lost[0], 50.0, 0.15);
    EXPECT_NEAR(found[1], 52.0, 0.15);
    EXPECT_NEAR(complete[1] - found[1], 2.05, 0.05);
    const std::vector<int> m = modes();
    EXPECT_EQ(std::count(m.begin(), m.end(), 8), 1);
    EXPECT_EQ(m.back(), 8);
    // Still driving in while the target was lost.
    EXPECT_GT(mean(49.0, 52.0, [](const Truth &t) { return t.vn_m_s; }), 0.1);

    // Docked: once, with the camera within DOCK_STOP_DIST + 0.2 m of the
    // beacon, and stopped there.
    const std::vector<double> docked = times_of(msgs, "Dock: Docking complete");
    ASSERT_EQ(docked.size(), 1U);
    EXPECT_GT(docked[0], complete[1]);
    EXPECT_LE(camera_to_beacon(*at(docked[0]), 0.0, 12.0, 0.0), 0.3 + 0.2);
    EXPECT_LT(max_of(docked[0] + 1.5, 90.0, [](const Truth &t) { return t.speed(); }), 0.02);
    EXPECT_LE(camera_to_beacon(rows.back(), 0.0, 12.0, 0.0), 0.3 + 0.2);
}

TEST_F(DockSim, ARearCameraDocksReversing)
{
    // The camera 0.3 m behind the truth's point, facing back; the beacon
    // 12 m south.
    run_frame_with("rover", 95, std::string(ARM) + DOCK_AT_40,
                   std::string(PLND) + "PLND_ORIENT 4\nPLND_CAM_POS_X -0.3\n",
                   "--landing-target -12,0,cam=back,campos=-0.3:0:0");
    ASSERT_FALSE(rows.empty());
    const std::vector<Msg> msgs = messages();
    const std::vector<double> docked = times_of(msgs, "Dock: Docking complete");
    ASSERT_EQ(docked.size(), 1U) << console;
    // Driving south with the nose still north: reversing.
    const double rev_s = docked[0] - 45.0;
    EXPECT_LT(mean(45.0, docked[0], [](const Truth &t) { return t.vn_m_s; }), -0.1);
    EXPECT_LT(max_of(45.0, docked[0], [](const Truth &t) { return std::fabs(t.yaw_deg); }), 10.0)
        << rev_s;
    EXPECT_LE(camera_to_beacon(*at(docked[0]), -0.3, -12.0, 0.0), 0.3 + 0.2);
}

TEST_F(DockSim, HeadingCorrectionLinesUpWithTheDockingDirection)
{
    // The beacon 12 m north and 2 m east, to be entered heading north;
    // the companion sends angles.
    run_frame_with("rover", 100, std::string(ARM) + DOCK_AT_40,
                   std::string(PLND) + "DOCK_HDG_CORR_EN 1\nDOCK_DIR 0\n",
                   "--landing-target 12,2,form=angles");
    ASSERT_FALSE(rows.empty());
    const std::vector<Msg> msgs = messages();
    const std::vector<double> docked = times_of(msgs, "Dock: Docking complete");
    ASSERT_EQ(docked.size(), 1U) << console;
    const Truth &end = *at(docked[0]);
    EXPECT_LE(camera_to_beacon(end, 0.0, 12.0, 2.0), 0.3 + 0.2);
    // The last 3 m: every truth sample's course within 15 degrees of
    // north, and the run's line too.
    const Truth *start = nullptr;
    double worst_course = 0.0;
    for (const Truth &t : rows) {
        if (t.t_s < 40.0 || t.t_s > docked[0]) {
            continue;
        }
        if (std::hypot(end.pn_m - t.pn_m, end.pe_m - t.pe_m) > 3.0) {
            continue;
        }
        start = start == nullptr ? &t : start;
        if (t.speed() > 0.1) {
            worst_course =
                std::max(worst_course, std::fabs(std::atan2(t.ve_m_s, t.vn_m_s)) * 180.0 / PI);
        }
    }
    ASSERT_NE(start, nullptr);
    EXPECT_LT(worst_course, 15.0);
    EXPECT_LT(std::fabs(std::atan2(end.pe_m - start->pe_m, end.pn_m - start->pn_m)) * 180.0 / PI,
              15.0);
}

TEST_F(DockSim, NoTargetRefusesDockAndAForeignFrameIsNamedOnce)
{
    // Every message names frame 8 (body NED): ignored, with one text.
    run_frame_with("rover", 45, std::string(ARM) + DOCK_AT_40, PLND,
                   "--landing-target 12,0,frame=8");
    const std::vector<Msg> msgs = messages();
    // Sent at the first message, before the log opens.
    size_t frame_texts = 0;
    for (size_t at = console.find("Plnd: Frame not supported "); at != std::string::npos;
         at = console.find("Plnd: Frame not supported ", at + 1)) {
        frame_texts++;
    }
    EXPECT_EQ(frame_texts, 1U) << console;
    EXPECT_TRUE(times_of(msgs, "PrecLand: Target Found").empty());
    const std::vector<double> refused = times_of(msgs, "Dock: target not acquired");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_NEAR(refused[0], 40.0, 0.5);
    const std::vector<int> m = modes();
    EXPECT_EQ(std::count(m.begin(), m.end(), 8), 0);
    EXPECT_LT(max_of(35.0, 45.0, [](const Truth &t) { return t.speed(); }), 0.05);
}

TEST_F(DockSim, TheIrLockCameraIsFoundOnItsBusAndHealthyWhileItSees)
{
    // The chip on bus 1 (PLND_BUS's default), stopped from 20 s for 5 s.
    run_frame_with("rover", 32, "", "PLND_ENABLED 1\nPLND_TYPE 2\n",
                   "--landing-target 8,1,port=none,irlock=1 --fault irlock:stop@20+5");
    EXPECT_NE(console.find("Starting IRLock on I2C"), std::string::npos) << console;
    struct Window {
        double t0_s, t1_s;
        double heal;
    };
    const Window WINDOWS[] = {{8.0, 20.0, 1.0}, {20.2, 25.0, 0.0}, {25.2, 32.0, 1.0}};
    const std::vector<sim_log::Row> pl = records("PL");
    ASSERT_FALSE(pl.empty());
    for (const Window &w : WINDOWS) {
        unsigned n = 0, wrong = 0;
        for (const sim_log::Row &r : pl) {
            const double t = sim_log::num(r, "TimeUS") * 1e-6;
            if (t >= w.t0_s && t < w.t1_s) {
                n++;
                wrong += sim_log::num(r, "Heal") != w.heal ? 1U : 0U;
                // No distance from this camera on a ground vehicle: never
                // acquired.
                wrong += sim_log::num(r, "TAcq") != 0.0 ? 1U : 0U;
            }
        }
        EXPECT_GT(n, 0U) << w.t0_s;
        EXPECT_EQ(wrong, 0U) << w.t0_s;
    }
}

// A companion computer of the test's own on SERIAL2 (companion_checks.py
// holds the exchanges and prints one line per check).
TEST(DockCompanion, LandingTargetFromAClientReachesTheEstimator)
{
    sim_scripts::expect_checks("tests/scenario/dock/companion_checks.py");
}

} // namespace

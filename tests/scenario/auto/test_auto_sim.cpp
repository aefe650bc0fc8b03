// Auto mode in halvark-sim: a mission built with the SaveWP switch while
// driving in Manual, then driven in Auto and judged against the world's
// truth (each saved point passed within the waypoint radius, the texts of
// each reached waypoint and of the end, the rover at rest at the last
// point); then a second boot over the same state drives the same mission
// from the start.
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

// SaveWP on channel 7; the mode switch (channel 8): 1165 Manual, 1425
// Auto. WP_RADIUS 2 m.
constexpr const char *PARAMS = "RC7_OPTION 7\nMODE3 10\nATC_STR_RAT_FF 0.6\nWP_RADIUS 2\n";

// Armed at 30-32.5 s; the first SaveWP press at 34 s stores home and a
// waypoint where the rover stands; 10 s at 1715 µs (about 25 m ahead),
// stop, save; a turn of 3 s, 6 s ahead, stop, save. Auto from 80 s.
constexpr const char *BUILD =
    "at 34 ch7 1900\nat 34.5 ch7 1100\n"
    "at 35 ch3 1715\nat 45 ch3 1500\n"
    "at 49 ch7 1900\nat 49.5 ch7 1100\n"
    "at 50 ch1 1800\nat 50 ch3 1650\nat 53 ch1 1500\nat 53 ch3 1715\nat 59 ch3 1500\n"
    "at 64 ch7 1900\nat 64.5 ch7 1100\n"
    "at 80 ch8 1425\n";
// The second boot: armed, Auto from 35 s.
constexpr const char *DRIVE = "at 35 ch8 1425\n";

// The points the SaveWP presses stored: where the rover stood (at rest).
constexpr double SAVE_TIMES_S[] = {34.2, 49.2, 64.2};

class AutoSim : public control_sim::ControlSim {
protected:
    // One run of the rover; wipe false keeps the state of the last run.
    void run_rover(unsigned duration_s, const std::string &rc, bool wipe,
                   const std::string &log_name = "00000001.BIN")
    {
        std::ofstream(dir + "/rc.txt")
            << "receiver sbus pin\nat 0 ch 1500 1500 1500 1500 1500 1500 1100 1165\n"
            << ARM << rc;
        run_for(duration_s,
                "--frame rover --rc '" + dir + "/rc.txt' --truth '" + dir + "/truth.csv'",
                std::string(BASE) + PARAMS, PORTS, wipe, log_name);
        rows = read_truth();
    }
    // The closest the rover came to (n, e) from t0_s on, m.
    double closest(double n, double e, double t0_s) const
    {
        double best = 1e9;
        for (const Truth &t : rows) {
            if (t.t_s >= t0_s) {
                best = std::min(best, std::hypot(t.pn_m - n, t.pe_m - e));
            }
        }
        return best;
    }
    void expect_mission_texts()
    {
        EXPECT_NE(console.find("GCS text (severity 6): Mission: 1 WP"), std::string::npos)
            << console;
        for (const char *reach :
             {"Reached waypoint #1", "Reached waypoint #2", "Reached waypoint #3"}) {
            EXPECT_EQ(count_of(console, std::string("GCS text (severity 6): ") + reach + "\n"), 1U)
                << reach << "\n"
                << console;
        }
        EXPECT_EQ(count_of(console, "GCS text (severity 5): Mission Complete"), 1U) << console;
    }
};

TEST_F(AutoSim, SaveWaypointMissionDrivesAndSurvivesARestart)
{
    run_rover(160, BUILD, true);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(count_of(console, "Added waypoint"), 4U) << "home slot and three points\n" << console;
    struct Point {
        double n, e;
    };
    std::vector<Point> points;
    for (double t : SAVE_TIMES_S) {
        const Truth *at_save = at(t);
        ASSERT_NE(at_save, nullptr);
        EXPECT_LT(at_save->speed(), 0.1) << "saved at rest, t=" << t;
        points.push_back({at_save->pn_m, at_save->pe_m});
    }
    // The legs are long enough to mean something.
    EXPECT_GT(std::hypot(points[1].n - points[0].n, points[1].e - points[0].e), 15.0);
    EXPECT_GT(std::hypot(points[2].n - points[1].n, points[2].e - points[1].e), 8.0);

    // Auto from 80 s: back to the first point, then the other two in turn.
    double from_s = 80.0;
    for (size_t i = 0; i < points.size(); i++) {
        double best = 1e9, when = 0.0;
        for (const Truth &t : rows) {
            const double d = std::hypot(t.pn_m - points[i].n, t.pe_m - points[i].e);
            if (t.t_s >= from_s && d < best) {
                best = d;
                when = t.t_s;
            }
        }
        EXPECT_LT(best, 3.0) << "point " << i + 1 << " missed by " << best << " m";
        EXPECT_GT(when, from_s) << "point " << i + 1;
        from_s = when;
    }
    const Truth &last = rows.back();
    EXPECT_LT(std::hypot(last.pn_m - points[2].n, last.pe_m - points[2].e), 3.0);
    EXPECT_LT(last.speed(), 0.1) << "at rest at the end";
    expect_mission_texts();

    // The second boot keeps the stored mission and drives it from the
    // start, where the rover stands again.
    run_rover(110, DRIVE, false, "00000002.BIN");
    ASSERT_FALSE(rows.empty());
    // Its log: whole records, the kept mission at its start (home and
    // three waypoints) and a CMD for each command Auto started.
    std::string out;
    EXPECT_EQ(host_tools::run("python3 '" + std::string(HK_SOURCE_DIR) +
                                  "/tools/hk_logreader.py' --check '" + dir + "/log.bin'",
                              out),
              0)
        << out;
    bool new_mission = false;
    for (const sim_log::Row &r : records("MSG")) {
        new_mission = new_mission || r.at("Message").find("New mission") != std::string::npos;
    }
    EXPECT_TRUE(new_mission);
    EXPECT_GE(records("CMD").size(), 4u + 3u);
    EXPECT_EQ(count_of(console, "Added waypoint"), 0U);
    EXPECT_LT(closest(points[1].n, points[1].e, 35.0), 3.0);
    EXPECT_LT(closest(points[2].n, points[2].e, 35.0), 3.0);
    const Truth &end = rows.back();
    EXPECT_LT(std::hypot(end.pn_m - points[2].n, end.pe_m - points[2].e), 3.0);
    EXPECT_LT(end.speed(), 0.1);
    expect_mission_texts();
}

} // namespace

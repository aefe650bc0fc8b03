// halvark-sim with a GHST receiver that reads the firmware's telemetry
// replies: every reply well formed and inside the receiver's 1000 µs
// window, each frame type no more often than its minimum period for the
// RF mode the receiver reports, the mode's texts, and the values against
// the simulated battery and GPS.

#include "tests/support/HostTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Reply {
    double t_s;
    unsigned delay_us;
    unsigned type;
    std::string fields;
};

class GhstTelemetry : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hk_ghsttelXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    int run_sim(const std::string &script, const std::string &defaults, unsigned duration_s)
    {
        std::ofstream(dir + "/rc.txt") << script << "telemetry-log " << dir << "/tl.csv\n";
        std::ofstream(dir + "/defaults.parm") << defaults;
        const std::string args =
            " --speedup 0 --wipe --duration " + std::to_string(duration_s) + " --state-dir '" +
            dir + "/state' --serial0 none --serial1 none --serial2 none" + " --defaults '" + dir +
            "/defaults.parm' --rc '" + dir + "/rc.txt'";
        return host_tools::run("'" HK_SIM_BINARY "'" + args, console);
    }

    std::vector<Reply> replies()
    {
        std::vector<Reply> out;
        std::ifstream in(dir + "/tl.csv");
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string time, delay, rx, type, raw, fields;
            std::getline(f, time, ',');
            std::getline(f, delay, ',');
            std::getline(f, rx, ',');
            std::getline(f, type, ',');
            std::getline(f, raw, ',');
            std::getline(f, fields);
            out.push_back({strtod(time.c_str(), nullptr) * 1e-6, unsigned(atoi(delay.c_str())),
                           unsigned(atoi(type.c_str())), fields});
        }
        return out;
    }

    static double field(const std::string &fields, const std::string &name)
    {
        const size_t at = fields.find(name + "=");
        return at == std::string::npos ? double(NAN)
                                       : strtod(fields.c_str() + at + name.size() + 1, nullptr);
    }

    // Smallest interval between replies of each type within [from_s, to_s).
    static unsigned count_of_type(const std::vector<Reply> &r, unsigned type, double from_s,
                                  double to_s)
    {
        unsigned n = 0;
        for (const Reply &x : r) {
            n += x.t_s >= from_s && x.t_s < to_s && x.type == type;
        }
        return n;
    }
    // Per frame type, the smallest time from the reply before one of its
    // frames (of any type) to its next frame, within [from_s, to_s). The
    // port holds one built frame at a time and builds the next only after
    // sending it, so a frame was built after the reply before it went out;
    // the next frame of its type is built its period later and leaves at
    // that time or after. However long a frame waits for a reply window,
    // this interval is at least the period.
    static std::map<unsigned, double> min_build_intervals_ms(const std::vector<Reply> &r,
                                                             double from_s, double to_s)
    {
        std::map<unsigned, double> built_after, least;
        double previous_s = -1.0;
        for (const Reply &x : r) {
            if (x.t_s >= from_s && x.t_s < to_s) {
                if (built_after.count(x.type) != 0) {
                    const double d = (x.t_s - built_after[x.type]) * 1000.0;
                    if (least.count(x.type) == 0 || d < least[x.type]) {
                        least[x.type] = d;
                    }
                }
                if (previous_s >= 0.0) {
                    built_after[x.type] = previous_s;
                }
            }
            previous_s = x.t_s;
        }
        return least;
    }

    std::string dir;
    std::string console;
};

const char *const DEFAULTS = "SERIAL2_PROTOCOL 23\nBATT_MONITOR 4\nBATT_VOLT_MULT 10.1\n"
                             "BATT_AMP_PERVLT 17\n";

TEST_F(GhstTelemetry, RepliesFollowTheRfModeAndCarryTheVehiclesValues)
{
    ASSERT_EQ(run_sim("receiver ghst serial2\nat 0 ch 1500 1500 1000 1500\n"
                      "at 14 ghst rfmode 10\nat 26 ghst rfmode 5\nat 38 ghst rfmode 7\n",
                      DEFAULTS, 44),
              0)
        << console;
    const std::vector<Reply> r = replies();
    ASSERT_GT(r.size(), 100u) << console;
    for (const Reply &x : r) {
        ASSERT_EQ(x.fields.find("bad"), std::string::npos) << x.t_s << " " << x.fields;
        EXPECT_LE(x.delay_us, 1000u) << "a reply after the receiver's window at " << x.t_s;
    }

    // Minimum periods, ms, per frame type: 0x23 battery, 0x25 and 0x26
    // GPS, 0x27 attitude. Each window starts 6 s after its mode change
    // (the change is applied within 5 s).
    struct Window {
        double from_s, to_s;
        double battery, gps, attitude;
    };
    const Window windows[] = {
        {6, 14, 500, 280, 120},     // mode 5 from the start: the starting periods
        {20, 26, 1000, 500, 1000},  // mode 10: high rate
        {32, 38, 2000, 1000, 3000}, // back to mode 5
    };
    for (const Window &w : windows) {
        const std::map<unsigned, double> least = min_build_intervals_ms(r, w.from_s, w.to_s);
        const std::map<unsigned, double> want = {
            {0x23, w.battery}, {0x25, w.gps}, {0x26, w.gps}, {0x27, w.attitude}};
        for (const auto &m : want) {
            ASSERT_EQ(least.count(m.first), 1u) << "type " << m.first << " from " << w.from_s;
            // Frames of a kind are built at least their period apart. On
            // the wire a built frame whose reply window was missed waits
            // for the next receiver frame (4 ms each), and while the rcin
            // tick's phase drifts past the frames' end several windows in
            // a row are missed, how many depending on where start-up left
            // the phase: so a single wire interval may be much shorter
            // than the period. Counted from the reply before the earlier
            // frame (when it can have been built at the earliest), the
            // interval holds the period, less the 1 ms of the scheduler's
            // clock; a kind sent out of turn breaks it. The number in the
            // window is bounded by the period (one more for each end).
            const double window_ms = (w.to_s - w.from_s) * 1000.0;
            EXPECT_LE(double(count_of_type(r, m.first, w.from_s, w.to_s)),
                      window_ms / m.second + 2.0)
                << "type " << m.first << " from " << w.from_s;
            EXPECT_GE(least.at(m.first), m.second - 1.0)
                << "type " << m.first << " from " << w.from_s;
        }
    }
    for (const char *t : {"GCS text (severity 6): GHST: Link rate 55Hz, Telemetry ON",
                          "GCS text (severity 6): GHST: Link rate 500Hz, Telemetry ON",
                          "GCS text (severity 6): GHST: Link rate 250Hz, Telemetry OFF",
                          "GCS text (severity 6): GHST: RSSI now displays normally"}) {
        EXPECT_NE(console.find(t), std::string::npos) << t << "\n" << console;
    }
    EXPECT_EQ(console.find("non-DMA"), std::string::npos);
    for (const Reply &x : r) {
        EXPECT_LT(x.t_s, 38.2) << "a reply in RF mode 7";
    }

    // Values: home is -35, 149 at 580 m; the pack's voltage as the
    // simulator printed it at the end.
    const char *pack = strstr(console.c_str(), "battery pack: ");
    ASSERT_NE(pack, nullptr);
    const double pack_v = strtod(pack + strlen("battery pack: "), nullptr);
    bool battery = false, position = false, velocity = false;
    for (auto it = r.rbegin(); it != r.rend(); ++it) {
        if (it->type == 0x23 && !battery) {
            battery = true;
            EXPECT_NEAR(field(it->fields, "voltage"), pack_v, 0.1) << it->fields;
        } else if (it->type == 0x25 && !position) {
            position = true;
            EXPECT_NEAR(field(it->fields, "lat") * 1e-7, -35.0, 1e-4);
            EXPECT_NEAR(field(it->fields, "lon") * 1e-7, 149.0, 1e-4);
            EXPECT_NEAR(field(it->fields, "alt"), 1580, 2);
        } else if (it->type == 0x26 && !velocity) {
            velocity = true;
            EXPECT_GE(field(it->fields, "sats"), 6);
            EXPECT_EQ(field(it->fields, "fix"), 1);
        }
    }
    EXPECT_TRUE(battery && position && velocity);
}

TEST_F(GhstTelemetry, APolledPortAnswersInTheWindowAndSaysItHasNoDma)
{
    ASSERT_EQ(run_sim("receiver ghst serial1\nat 0 ch 1500 1500 1000 1500\n",
                      "SERIAL1_PROTOCOL 23\n", 12),
              0)
        << console;
    const std::vector<Reply> r = replies();
    ASSERT_GT(r.size(), 20u) << console;
    for (const Reply &x : r) {
        EXPECT_EQ(x.fields.find("bad"), std::string::npos) << x.fields;
        EXPECT_LE(x.delay_us, 1000u) << x.t_s;
    }
    const std::string text = "GCS text (severity 4): GHST: running on non-DMA serial port";
    const size_t at = console.find(text);
    EXPECT_NE(at, std::string::npos) << console;
    EXPECT_EQ(console.find(text, at + 1), std::string::npos);
}

} // namespace

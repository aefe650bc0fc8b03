// The camera trigger in halvark-sim: a servo-triggered camera with its
// hot shoe wired back to a pad (--camera), distance triggering every 10 m
// while the rover drives 50 m in Manual. The simulated camera's shots,
// the TRIG and CAM records and the truth must agree.
#include "tests/scenario/control/ControlSim.hpp"

#include <algorithm>

namespace {

using control_sim::Truth;

// SERVO6 carries the trigger (function 10); the hot shoe answers on GPIO
// 54 (servo output 5 set to GPIO) 30 ms after each shot.
constexpr const char *CAMERA = "CAM1_TYPE 1\nSERVO6_FUNCTION 10\nSERVO5_FUNCTION -1\n"
                               "CAM1_TRIGG_DIST 10\nCAM1_FEEDBAK_PIN 54\nCAM1_FEEDBAK_POL 1\n";
// 20 s at 1715 µs from 35 s: about 50 m.
constexpr const char *DRIVE = "at 35 ch3 1715\nat 55 ch3 1500\n";

// The camera's shot times (s) from the simulator's summary line.
std::vector<double> shot_times(const std::string &console, size_t &hot_shoe)
{
    std::vector<double> t;
    hot_shoe = 0;
    const size_t at = console.find("halvark-sim: camera: ");
    if (at == std::string::npos) {
        return t;
    }
    const std::string line = console.substr(at, console.find('\n', at) - at);
    std::istringstream in(line.substr(line.find("shots") + 5));
    double v;
    while (in >> v) {
        t.push_back(v);
    }
    const size_t semi = line.find("; ");
    if (semi != std::string::npos) {
        hot_shoe = size_t(std::stoul(line.substr(semi + 2)));
    }
    return t;
}

class CameraSim : public control_sim::ControlSim {};

TEST_F(CameraSim, DistanceShotsAreCountedLoggedAndStampedAtTheHotShoe)
{
    run_frame_with("rover", 70, std::string(ARM) + DRIVE, CAMERA, "--camera servo6:54:30:1");
    ASSERT_FALSE(rows.empty());
    size_t hot_shoe = 0;
    const std::vector<double> shots = shot_times(console, hot_shoe);
    const std::vector<sim_log::Row> trig = records("TRIG");
    const std::vector<sim_log::Row> cam = records("CAM");
    // About 50 m at a shot per 10 m.
    EXPECT_GE(shots.size(), 4u) << console;
    EXPECT_LE(shots.size(), 6u) << console;
    EXPECT_EQ(hot_shoe, shots.size());
    ASSERT_EQ(trig.size(), shots.size()) << "one TRIG per shot the camera saw";
    ASSERT_EQ(cam.size(), shots.size()) << "one CAM per hot-shoe signal";
    const Truth &start = rows.front();
    double last_along = 0.0;
    for (size_t i = 0; i < shots.size(); i++) {
        using sim_log::num;
        const double trig_s = num(trig[i], "TimeUS") * 1e-6;
        const double cam_s = num(cam[i], "TimeUS") * 1e-6;
        // The pulse reaches the camera within one 50 Hz output frame.
        EXPECT_NEAR(shots[i], trig_s + 0.010, 0.012) << i;
        EXPECT_NEAR(cam_s - trig_s, 0.030, 0.002) << i;
        EXPECT_EQ(num(cam[i], "Img"), double(i + 1));
        // The CAM position against the truth at that moment (the reader
        // gives degrees), relative to the first picture.
        const Truth *t = at(cam_s);
        ASSERT_NE(t, nullptr);
        const double dn = (num(cam[i], "Lat") - num(cam[0], "Lat")) * 111319.49;
        const double tn = t->pn_m - at(num(cam[0], "TimeUS") * 1e-6)->pn_m;
        const double de_scale = std::cos(num(cam[0], "Lat") * M_PI / 180.0);
        const double de = (num(cam[i], "Lng") - num(cam[0], "Lng")) * 111319.49 * de_scale;
        const double te = t->pe_m - at(num(cam[0], "TimeUS") * 1e-6)->pe_m;
        EXPECT_LT(std::hypot(dn - tn, de - te), 3.0) << "shot " << i;
        // A shot per 10 m travelled.
        const double along = std::hypot(t->pn_m - start.pn_m, t->pe_m - start.pe_m);
        if (i > 0) {
            EXPECT_NEAR(along - last_along, 10.0, 1.5) << "shot " << i;
        }
        last_along = along;
    }
}

} // namespace

// halvark-sim's --landing-target: the dock's place and the cameras' keys
// with their defaults, every bad part refused naming it, and the cameras'
// faults.
#include "sim/SimOptions.hpp"
#include "sim/devices/DeviceFault.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Camera = sim::LandingTargetOption::Camera;
using Form = sim::LandingTargetOption::Form;

// Feeds option text to the simulator's command-line parser and checks the fields it sets and the
// errors it reports. parse() puts the program name in front of the arguments, because the tests
// pass only the option and its value, and returns what sim::parse_sim_options answers. A fresh
// options object and error string for each table row keep one row's result out of the next. The
// fault table goes straight to sim::parse_device_fault and needs no argument list.
bool parse(std::vector<const char *> args, sim::SimOptions &opts, std::string &error)
{
    // The vector is taken by value, so the insertion changes only this copy. It has to come before
    // data() is read, since inserting may move the elements.
    args.insert(args.begin(), "halvark-sim");
    return sim::parse_sim_options(int(args.size()), args.data(), opts, error);
}

TEST(LandingTargetOption, TakesThePlaceAndTheCamerasKeys)
{
    struct Case {
        const char *text;
        double n, e;
        Camera camera;
        double cam_z;
        int port;
        Form form;
        int frame;
        double drop;
        int irlock;
    };
    // A key left out of the text shows its default: forward camera, port 2, position form, frame
    // 12, drop 0.02 and no irlock bus (-1). "port=none" also gives -1, so the fifth field tells no
    // port from port 1 or 2.
    const Case CASES[] = {
        {"12,0", 12, 0, Camera::FORWARD, 0, 2, Form::POSITION, 12, 0.02, -1},
        {"-8.5,3", -8.5, 3, Camera::FORWARD, 0, 2, Form::POSITION, 12, 0.02, -1},
        {"-12,0,cam=back,campos=-0.4:0:-0.25", -12, 0, Camera::BACK, -0.25, 2, Form::POSITION, 12,
         0.02, -1},
        {"0,0,cam=down,port=1,form=angles", 0, 0, Camera::DOWN, 0, 1, Form::ANGLES, 12, 0.02, -1},
        {"5,5,frame=8,drop=0", 5, 5, Camera::FORWARD, 0, 2, Form::POSITION, 8, 0.0, -1},
        {"5,5,port=none,irlock=1", 5, 5, Camera::FORWARD, 0, -1, Form::POSITION, 12, 0.02, 1},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        ASSERT_TRUE(parse({"--landing-target", c.text}, opts, error)) << c.text << ": " << error;
        const sim::LandingTargetOption &o = opts.landing_target;
        EXPECT_TRUE(opts.has_landing_target);
        EXPECT_DOUBLE_EQ(o.north_m, c.n) << c.text;
        EXPECT_DOUBLE_EQ(o.east_m, c.e) << c.text;
        EXPECT_EQ(o.camera, c.camera) << c.text;
        // Index 2 is the last of the three colon-separated numbers: campos=-0.4:0:-0.25 gives
        // -0.25.
        EXPECT_DOUBLE_EQ(o.cam_pos_m[2], c.cam_z) << c.text;
        EXPECT_EQ(o.port, c.port) << c.text;
        EXPECT_EQ(o.form, c.form) << c.text;
        EXPECT_EQ(o.frame, c.frame) << c.text;
        EXPECT_DOUBLE_EQ(o.drop, c.drop) << c.text;
        EXPECT_EQ(o.irlock_bus, c.irlock) << c.text;
    }
    sim::SimOptions defaults;
    EXPECT_FALSE(defaults.has_landing_target);
}

TEST(LandingTargetOption, BadPartsAreRefusedNamingThem)
{
    struct Case {
        const char *text;
        const char *names;
    };
    // The second column is a piece the message must contain. A trailing comma leaves an empty
    // part, so "12,0," can only be matched by "bad " with nothing after it.
    const Case CASES[] = {
        {"12", "expected N,E"},
        {"12,east", "expected N,E"},
        {"12,0,", "bad "},
        {"12,0,cam=up", "bad cam=up"},
        {"12,0,campos=1:2", "bad campos=1:2"},
        {"12,0,port=4", "bad port=4"},
        {"12,0,form=pixels", "bad form=pixels"},
        {"12,0,frame=256", "bad frame=256"},
        {"12,0,drop=1", "bad drop=1"},
        {"12,0,irlock=2", "bad irlock=2"},
        {"12,0,colour=red", "unknown key 'colour'"},
        {"12,0,cam", "bad cam"},
    };
    for (const Case &c : CASES) {
        sim::SimOptions opts;
        std::string error;
        EXPECT_FALSE(parse({"--landing-target", c.text}, opts, error)) << c.text;
        // The message must quote the whole value as well as the bad part, so both searches have to
        // succeed.
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
        EXPECT_NE(error.find(c.names), std::string::npos) << error;
    }
}

TEST(LandingTargetOption, TheCamerasTakeStopFreezeAndNoiseFaults)
{
    struct Case {
        const char *text;
        bool ok;
    };
    const Case CASES[] = {
        {"landing-target:stop@8+5", true}, {"landing-target:freeze", true},
        {"landing-target:noise=3", true},  {"irlock:stop@2", true},
        {"irlock:noise=2", true},          {"landing-target:noise=-1", false},
        {"landing-target:far", false},     {"irlocks:stop", false},
    };
    for (const Case &c : CASES) {
        sim::DeviceFault f;
        std::string error;
        EXPECT_EQ(sim::parse_device_fault(c.text, f, error), c.ok) << c.text << ": " << error;
    }
}

} // namespace

// The parameter defaults halvark-sim gives the firmware for each --frame,
// against the wiring a user of each vehicle would set up by hand, and
// their merging under the user's defaults file.
#include "sim/FrameDefaults.hpp"

#include "sim/world/BalanceBotModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace {

TEST(FrameDefaults, EachFrameGetsItsWiringAndClass)
{
    struct Case {
        sim::Frame frame;
        const char *text;
    };
    const Case cases[] = {
        {sim::Frame::ROVER, ""},
        {sim::Frame::SKID, "SERVO1_FUNCTION 73\nSERVO3_FUNCTION 74\n"},
        {sim::Frame::OMNI, "SERVO1_FUNCTION 33\nSERVO2_FUNCTION 34\nSERVO3_FUNCTION "
                           "35\nSERVO4_FUNCTION 36\nFRAME_TYPE 2\n"},
        {sim::Frame::BOAT, "FRAME_CLASS 2\n"},
        {sim::Frame::SAILBOAT, "SERVO4_FUNCTION 89\nFRAME_CLASS 2\n"},
        {sim::Frame::BALANCEBOT,
         "SERVO1_FUNCTION 73\nSERVO3_FUNCTION 74\nFRAME_CLASS 3\nMOT_SLEWRATE 0\nATC_BAL_D 0.1\n"
         "ATC_BAL_I 4\nATC_BAL_FLTT 0.3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(sim::frame_name(c.frame));
        EXPECT_EQ(sim::frame_param_defaults(c.frame), c.text);
    }
}

TEST(FrameDefaults, TheUsersLinesWin)
{
    struct Case {
        const char *below, *above, *merged;
    };
    const Case cases[] = {
        {"SERVO1_FUNCTION 73\nSERVO3_FUNCTION 74\n", "SERVO1_FUNCTION 51\n",
         "SERVO3_FUNCTION 74\nSERVO1_FUNCTION 51\n"},
        {"FRAME_CLASS 2\n", "  FRAME_CLASS,1\n# FRAME_TYPE 1\n",
         "  FRAME_CLASS,1\n# FRAME_TYPE 1\n"},
        {"FRAME_TYPE 2\n", "FRAME_TYPES 1\n", "FRAME_TYPE 2\nFRAME_TYPES 1\n"},
        {"", "LOG_DISARMED 1", "LOG_DISARMED 1"},
        {"FRAME_CLASS 3\n", "", "FRAME_CLASS 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.above);
        EXPECT_EQ(sim::merge_param_defaults(c.below, c.above), c.merged);
    }
}

// The value a defaults text gives name, or fallback.
double value_of(const std::string &text, const std::string &name, double fallback)
{
    std::istringstream in(text);
    std::string key;
    double value = 0.0;
    while (in >> key >> value) {
        if (key == name) {
            return value;
        }
    }
    return fallback;
}

// The steady lean (rad) the balance bot settles at for a lean demand:
// holding a lean phi takes an axle acceleration of g tan(phi); the motors
// give it while their throttle climbs at g tan(phi) / top wheel speed per
// second, which the pitch loop's integrator makes from I x (demand - phi).
// Solved by bisection on the rising branch of phi - k tan(phi); NaN when
// no lean answers the demand (the bot falls).
double steady_lean_rad(double demand_rad, double integrator, double top_speed_m_s)
{
    const double k = 9.80665 / (integrator * top_speed_m_s);
    if (k >= 1.0) {
        return std::nan("");
    }
    const double peak = std::acos(std::sqrt(k)); // where phi - k tan(phi) stops rising
    auto f = [k](double phi) { return phi - k * std::tan(phi); };
    if (f(peak) < demand_rad) {
        return std::nan("");
    }
    double lo = 0.0, hi = peak;
    for (int i = 0; i < 100; i++) {
        const double mid = 0.5 * (lo + hi);
        (f(mid) < demand_rad ? lo : hi) = mid;
    }
    return lo;
}

TEST(FrameDefaults, TheBalanceBotsTuningHoldsEveryLeanTheStickAsks)
{
    constexpr double DEG = 3.14159265358979 / 180.0;
    const double top_speed = sim::BalanceBotModel::Params{}.max_wheel_speed_m_s;
    // The firmware's own integrator (1.5) cannot: the full stick's
    // 10 deg (BAL_PITCH_MAX) has no steady lean, and 1.8 deg
    // (1600 us) is held at nearly 10.
    EXPECT_TRUE(std::isnan(steady_lean_rad(10.0 * DEG, 1.5, top_speed)));
    EXPECT_GT(steady_lean_rad(1.8 * DEG, 1.5, top_speed), 9.0 * DEG);

    const std::string text = sim::frame_param_defaults(sim::Frame::BALANCEBOT);
    const double integrator = value_of(text, "ATC_BAL_I", 1.5);
    struct Case {
        double demand_deg, most_deg;
    };
    // A lean within twice its demand for a modest stick, and some lean
    // for every stick up to BAL_PITCH_MAX, short of the 30 deg at which
    // the crash check gives up on it.
    const Case cases[] = {{1.8, 3.6}, {5.0, 10.0}, {10.0, 30.0}};
    for (const Case &c : cases) {
        const double lean = steady_lean_rad(c.demand_deg * DEG, integrator, top_speed);
        EXPECT_LE(lean, c.most_deg * DEG) << c.demand_deg << " deg of demand with I " << integrator;
    }
}

} // namespace

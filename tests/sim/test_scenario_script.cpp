// The scenario script (--script): what each line does, which lines are
// refused with their number, and the runner holding pulses over the
// board's, driving pads and applying lines when the physics reaches
// their time.
#include "sim/ScenarioScript.hpp"
#include "platform/stm32/host/PadHardware.hpp"
#include "sim/board/AnalogPins.hpp"
#include "sim/world/VehicleFactory.hpp"
#include "sim/world/World.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

// Turns script text into timed events and plays them against simulated hardware or a whole world.
// ScenarioScript::parse fills events() and faults(); a ScriptRunner built from the script and the
// board's pulses applies the events once record() brings a GroundTruth that has reached their
// time. Some tests call record() by hand with chosen times, others step a World that has the
// runner as its recorder. The runner must exist before the World, which takes it as actuator
// input, and is attached to it afterwards. Script times are in seconds, event times in
// microseconds.
TEST(ScenarioScript, ParsesEveryKindOfLineInTimeOrder)
{
    sim::ScenarioScript script;
    std::string error;
    ASSERT_TRUE(script.parse("# still, then drive\n"
                             "\n"
                             "30 arm\n"
                             "0 servo 3 1500\n"
                             "31.5 servo 1 1550\n"
                             "40 gps_jump 10 -5 0\n"
                             "41 compass_interference 0.1 0 -0.2\n"
                             "42 sensor_failed gps 1\n"
                             "50 fault bmi270:noise=3 10\n"
                             "330 disarm\n",
                             error))
        << error;
    const std::vector<sim::ScriptEvent> &e = script.events();
    // Ten lines of text give seven events: the comment and the blank line give none, and the fault
    // line goes to faults() instead.
    ASSERT_EQ(e.size(), 7U);
    // The servo line at 0 s is written after the arm line at 30 s but comes first, so events are
    // ordered by time, not by place in the text.
    EXPECT_EQ(e[0].kind, sim::ScriptEvent::Kind::SERVO);
    EXPECT_EQ(e[0].at_us, 0U);
    EXPECT_EQ(e[0].channel, 2); // SERVO3 is pin index 2
    EXPECT_EQ(e[0].pulse_us, 1500);
    EXPECT_EQ(e[1].kind, sim::ScriptEvent::Kind::ARM);
    EXPECT_EQ(e[1].at_us, 30000000U);
    // Fractions of a second survive the conversion: 31.5 s becomes 31500000 us.
    EXPECT_EQ(e[2].at_us, 31500000U);
    EXPECT_EQ(e[3].kind, sim::ScriptEvent::Kind::GPS_JUMP);
    EXPECT_EQ(e[3].vector.y, -5.0);
    EXPECT_EQ(e[4].kind, sim::ScriptEvent::Kind::COMPASS_INTERFERENCE);
    EXPECT_EQ(e[4].vector.z, -0.2);
    EXPECT_EQ(e[5].sensor, sim::SimSensor::GPS);
    EXPECT_TRUE(e[5].failed);
    EXPECT_EQ(e[6].kind, sim::ScriptEvent::Kind::DISARM);
    ASSERT_EQ(script.faults().size(), 1U);
    EXPECT_EQ(script.faults()[0].device, "bmi270");
    // The start comes from the time at the head of the line and the duration from the number after
    // the fault, 10 s here. That is why a fault with its own "@3" is refused in the table of bad
    // lines.
    EXPECT_EQ(script.faults()[0].start_us, 50000000U);
    EXPECT_EQ(script.faults()[0].duration_us, 10000000U);
}

TEST(ScenarioScript, RefusesABadLineWithItsNumber)
{
    struct Case {
        const char *line;
        const char *why; // part of the message
    };
    // Many rows sit just outside a limit, such as pin 17 of 1..16 or 3.31 V, while others have a
    // missing, extra or non-numeric argument. The second column is only a fragment, so the rest of
    // a message can be reworded without touching the table.
    static const Case CASES[] = {
        {"x servo 1 1500", "bad time"},
        {"-1 arm", "bad time"},
        {"5", "no command"},
        {"5 servo 0 1500", "pin 1..16"},
        {"5 servo 17 1500", "pin 1..16"},
        {"5 servo 1 3001", "pulse width"},
        {"5 servo 1 1500.5", "pulse width"},
        {"5 servo 1", "pin"},
        {"5 arm now", "no arguments"},
        {"5 gps_jump 1 2", "N E D"},
        {"5 gps_jump 100001 0 0", "N E D"},
        {"5 compass_interference 11 0 0", "X Y Z"},
        {"5 sensor_failed lidar 1", "imu, compass"},
        {"5 sensor_failed gps yes", "0 or 1"},
        {"5 fault bmi270:stop@3", "the line gives the time"},
        {"5 fault nosuch:stop", "device"},
        {"5 fault bmi270:stop -2", "duration"},
        {"5 fly", "unknown command"},
        {"5 depth -1", "depth needs D"},
        {"5 depth", "depth needs D"},
        {"5 box 0 0 2 2", "box needs"},
        {"5 box 0 0 0 2 1", "sizes above 0"},
        {"5 box 0 0 2 2 -0.5", "box needs"},
        {"5 wall 0 0 1 1 0", "height above 0"},
        {"5 wall 0 0 1 1 x", "wall needs"},
        {"5 turntable 0 0", "turntable needs"},
        {"5 turntable 0 0 10 20", "turntable needs"},
        {"5 turntable 181 0 10", "turntable needs"},
        {"5 turntable 0 0 10 3601 0", "turntable needs"},
        {"5 turntable on", "turntable needs"},
        {"5 turntable rock 30 30", "turntable rock needs"},
        {"5 turntable rock 30 30 0", "turntable rock needs"},
        {"5 turntable rock 30 x 2", "turntable rock needs"},
        // 30 deg/s over 10 s swings the angle by 47.7 deg
        {"5 turntable rock 30 0 10", "turntable rock needs"},
        {"5 pin 49 low", "pin needs"},
        {"5 pin 59 high", "pin needs"},
        {"5 pin 55.5 low", "pin needs"},
        {"5 pin 55 up", "pin needs"},
        {"5 pin 55", "pin needs"},
        {"5 pwm 49 1500", "pwm needs"},
        {"5 pwm 59 1500", "pwm needs"},
        {"5 pwm 55 0", "pwm needs"},
        {"5 pwm 55 20000", "pwm needs"},
        {"5 pwm 55 1500.5", "pwm needs"},
        {"5 pwm 55 on", "pwm needs"},
        {"5 pwm 55", "pwm needs"},
        {"5 analog 13 1.0", "analog needs"},
        {"5 analog 12 3.31", "analog needs"},
        {"5 analog 12 -0.1", "analog needs"},
        {"5 analog 12", "analog needs"},
        {"5 wind 5", "wind needs"},
        {"5 wind 61 0", "wind needs"},
        {"5 wind -1 0", "wind needs"},
        {"5 wind 5 361", "wind needs"},
        {"5 wind 5 -10", "wind needs"},
        {"5 wind 5 0 31", "wind needs"},
        {"5 wind 5 0 -1", "wind needs"},
        {"5 wind 5 0 1 2", "wind needs"},
        {"5 wind fast 0", "wind needs"},
        {"5 push", "push needs"},
        {"5 push 20.5", "push needs"},
        {"5 push -21", "push needs"},
        {"5 push hard", "push needs"},
        {"5 push 1 2", "push needs"},
    };
    for (const Case &c : CASES) {
        sim::ScenarioScript script;
        std::string error;
        // A valid line and a comment go first, which puts the bad line at number 3 and shows that
        // comment lines are counted.
        const std::string text = std::string("0 servo 1 1500\n# comment\n") + c.line + "\n";
        EXPECT_FALSE(script.parse(text, error)) << c.line;
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the line number.
        EXPECT_EQ(error.rfind("line 3: ", 0), 0U) << c.line << ": " << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.line << ": " << error;
        // The valid servo line ahead of the bad one must not be kept: a script that fails to parse
        // yields no events at all.
        EXPECT_TRUE(script.events().empty()) << c.line;
    }
}

// Gives the board's own pulses. Channel 0 differs from the rest, so a check can tell the board's
// 1100 from a pulse held by the script and see that other channels pass through.
class SetPulses : public sim::ActuatorInput {
public:
    uint16_t pulse_width_us(uint8_t channel) const override { return channel == 0 ? 1100 : 1200; }
};

// A World of frame played by a script (which must parse), stepped in 1 ms
// steps up to each time asked for.
struct ScriptedWorld {
    // Members are destroyed in reverse order, so the world goes first, then the runner it was
    // given, then the board and script the runner was built from. Keep this order when adding
    // members.
    sim::ScenarioScript script;
    SetPulses board;
    std::unique_ptr<sim::ScriptRunner> runner;
    std::unique_ptr<sim::World> world;
    // Time stepped so far in seconds, kept by hand: code that steps the world directly must
    // advance it too, or run_to() will go too far.
    double t_s = 0.0;

    // EXPECT is used because a constructor can't contain gtest's ASSERT macros, which return from
    // the function. A parse error is therefore recorded, but the construction still goes on.
    ScriptedWorld(const char *text, sim::Frame frame)
    {
        std::string error;
        EXPECT_TRUE(script.parse(text, error)) << error;
        runner.reset(new sim::ScriptRunner(script, board, [](bool) {}));
        world.reset(new sim::World(sim::WorldConfig{}, sim::make_vehicle_model(frame), *runner));
        // The two need each other: the world asks the runner for pulses, and the runner needs the
        // world for lines that act on it, such as wind or turntable.
        runner->attach(*world);
        // record() is what makes lines come due, so without the recorder the world would step but
        // the script would never advance.
        world->set_recorder(runner.get());
    }
    // Only moves forward, so probe times must be in rising order; a time already reached takes no
    // step. A failed ASSERT leaves this helper only, and the calling test carries on.
    void run_to(double until_s)
    {
        // The 1e-9 margin absorbs the rounding of many added 0.001 steps, which could otherwise
        // cause one step too many.
        while (t_s < until_s - 1e-9) {
            ASSERT_TRUE(world->step(0.001));
            t_s += 0.001;
        }
    }
};

// Needs no World: record() is called with times alone, so the effect of each line can be checked
// to the microsecond.
TEST(ScriptRunner, HoldsPulsesAndArmsWhenTheirTimeComes)
{
    sim::ScenarioScript script;
    std::string error;
    ASSERT_TRUE(script.parse("1 servo 1 1550\n2 arm\n3 servo 1 0\n4 disarm\n", error)) << error;
    const SetPulses board;
    std::vector<bool> armed;
    // Keeps each arm or disarm call in order, so a line applied twice would show up as an extra
    // entry.
    sim::ScriptRunner runner(script, board, [&](bool a) { armed.push_back(a); });
    struct Step {
        uint64_t time_us;
        uint16_t pin1_us;
        size_t arm_calls;
    };
    // Times may jump past a line: the arm line at 2 s is applied at 2000500 us, and the disarm
    // line at 4 s is still applied when the next record comes at 9 s. The call count stays at 1
    // between them, so a line is not repeated.
    static const Step STEPS[] = {
        {999999, 1100, 0},  // before the first line: the board's pulse
        {1000000, 1550, 0}, // held
        {2000500, 1550, 1}, // armed
        {3000000, 1100, 1}, // 0 gives the board's pulse back
        {9000000, 1100, 2},
    };
    for (const Step &s : STEPS) {
        sim::GroundTruth t;
        t.time_us = s.time_us;
        runner.record(t);
        EXPECT_EQ(runner.pulse_width_us(0), s.pin1_us) << s.time_us;
        // Pin 2 has no line in the script, so it must keep the board's 1200 throughout.
        EXPECT_EQ(runner.pulse_width_us(1), 1200) << s.time_us;
        EXPECT_EQ(armed.size(), s.arm_calls) << s.time_us;
    }
    ASSERT_EQ(armed.size(), 2U);
    EXPECT_TRUE(armed[0]);
    EXPECT_FALSE(armed[1]);
}

} // namespace

TEST(ScenarioScript, SceneLinesCarryTheirNumbers)
{
    sim::ScenarioScript script;
    std::string error;
    ASSERT_TRUE(script.parse("2 box 5 -1 2 3 0.4\n3 wall 10 -5 10 5 1.5\n4 depth 7.5\n", error))
        << error;
    ASSERT_EQ(script.events().size(), 3U);
    const sim::ScriptEvent &box = script.events()[0];
    EXPECT_EQ(box.kind, sim::ScriptEvent::Kind::BOX);
    EXPECT_EQ(box.at_us, 2000000U);
    const double box_values[] = {5, -1, 2, 3, 0.4};
    for (int i = 0; i < 5; i++) {
        // scene[] holds the numbers in the order they are written, so for the box index 4 is the
        // 0.4 at the end.
        EXPECT_DOUBLE_EQ(box.scene[i], box_values[i]);
    }
    EXPECT_EQ(script.events()[1].kind, sim::ScriptEvent::Kind::WALL);
    // A wall has two corner points before its height, which puts 1.5 at index 4.
    EXPECT_DOUBLE_EQ(script.events()[1].scene[4], 1.5);
    EXPECT_EQ(script.events()[2].kind, sim::ScriptEvent::Kind::DEPTH);
    EXPECT_DOUBLE_EQ(script.events()[2].scene[0], 7.5);
}

TEST(ScriptRunner, WindLinesSetTheMeanWindAndItsGustsFromTheirTime)
{
    // 5 m/s from the north from 1 s (air moving south), then 8 m/s from
    // the east with 2 m/s gusts from 3 s (air moving west); the gusts keep
    // the mean over time.
    ScriptedWorld s("1 wind 5 0\n3 wind 8 90 2\n", sim::Frame::SAILBOAT);
    sim::World &world = *s.world;
    struct Probe {
        double t_s;
        double wind_n_m_s, wind_e_m_s; // the air's velocity (mean over the gusts)
        double sigma_m_s;
    };
    // A wind line gives the direction the air comes from, so the velocity has the opposite sign: 5
    // m/s from 0 deg is -5 north. The probe at 2.9 s shows that the second line has no early
    // effect.
    const Probe probes[] = {{0.5, 0.0, 0.0, 0.0}, {2.0, -5.0, 0.0, 0.0}, {2.9, -5.0, 0.0, 0.0}};
    for (const Probe &p : probes) {
        s.run_to(p.t_s);
        EXPECT_NEAR(world.truth().wind_ned_m_s.x, p.wind_n_m_s, 1e-9) << p.t_s;
        EXPECT_NEAR(world.truth().wind_ned_m_s.y, p.wind_e_m_s, 1e-9) << p.t_s;
        EXPECT_EQ(world.environment().config().gust_sigma_m_s, p.sigma_m_s) << p.t_s;
    }
    // Gusting from 3 s: 2000 s of samples (gust time 5 s) average to the
    // mean within a few tenths and spread by about the deviation.
    double sum_e = 0.0, sum_e2 = 0.0;
    long n = 0;
    // A reference, so the longer 10 ms steps below continue the same clock that run_to() left at
    // 2.9 s.
    double &t_s = s.t_s;
    while (t_s < 2003.0) {
        ASSERT_TRUE(world.step(0.01));
        t_s += 0.01;
        // Sampling starts 10 s after the gusts do, two gust times, so the calm start has little
        // weight in the statistics.
        if (t_s > 13.0) {
            const double e = world.truth().wind_ned_m_s.y;
            sum_e += e;
            sum_e2 += e * e;
            n++;
        }
    }
    const double mean_e = sum_e / double(n);
    // The variance is the mean square less the square of the mean: for a mean of -8 and a
    // deviation of 2 that is 68 - 64 = 4, whose root is 2.
    const double sd_e = std::sqrt(sum_e2 / double(n) - mean_e * mean_e);
    EXPECT_NEAR(mean_e, -8.0, 0.4);
    EXPECT_NEAR(sd_e, 2.0, 0.4);
}

TEST(ScriptRunner, APushLineShovesTheVehicleAtItsTime)
{
    // A boat at rest pushed at 1 s: still before, moving at the push's
    // speed (less 50 ms of hull drag, about 0.01 m/s) once the shove is
    // over; then backward from 3 s.
    sim::ScenarioScript script;
    std::string error;
    ASSERT_TRUE(script.parse("1 push 1.5\n3 push -3\n", error)) << error;
    ASSERT_EQ(script.events().size(), 2U);
    EXPECT_EQ(script.events()[0].kind, sim::ScriptEvent::Kind::PUSH);
    // The idle pulses leave the push and the hull's drag to change the speed; a motor pulse would
    // blur the comparison.
    struct Neutral : sim::ActuatorInput {
        uint16_t pulse_width_us(uint8_t) const override { return 1500; } // motor and rudder idle
    } board;
    sim::ScriptRunner runner(script, board, [](bool) {});
    sim::World world(sim::WorldConfig{}, sim::make_vehicle_model(sim::Frame::BOAT), runner);
    runner.attach(world);
    world.set_recorder(&runner);
    struct Probe {
        double t_s;
        double north_m_s; // the home heading is north
        double tolerance_m_s;
    };
    // The first probe is one step before the line and allows no motion at all. The second comes 60
    // ms after it, when the 50 ms shove has ended, with a tolerance that covers the drag.
    const Probe probes[] = {{0.999, 0.0, 1e-9}, {1.06, 1.5, 0.03}};
    double t_s = 0.0;
    for (const Probe &p : probes) {
        while (t_s < p.t_s - 1e-9) {
            ASSERT_TRUE(world.step(0.001));
            t_s += 0.001;
        }
        EXPECT_NEAR(world.truth().velocity_ned_m_s.x, p.north_m_s, p.tolerance_m_s) << p.t_s;
    }
    const double before = world.truth().velocity_ned_m_s.x;
    while (t_s < 2.999) {
        ASSERT_TRUE(world.step(0.001));
        t_s += 0.001;
    }
    // Taken just before the second push as its baseline, because the boat is still moving forward
    // by an amount the test doesn't predict.
    const double coasting = world.truth().velocity_ned_m_s.x;
    EXPECT_LT(coasting, before) << "the hull's drag slows it";
    while (t_s < 3.06) {
        ASSERT_TRUE(world.step(0.001));
        t_s += 0.001;
    }
    // A push adds to the present speed rather than setting it: a boat coasting at v ends near v -
    // 3, not at -3.
    EXPECT_NEAR(world.truth().velocity_ned_m_s.x, coasting - 3.0, 0.05);
}

TEST(ScriptRunner, TurntableLinesHoldAndTumbleTheVehicleThenLetGo)
{
    // The first number is the starting roll and the fourth the roll rate. One second after the
    // line the roll is 10 + 30 x 1 = 40 deg, and after 1.999 s it is 69.97 deg.
    ScriptedWorld s("1 turntable 10 0 0 30 0\n3 turntable off\n", sim::Frame::ROVER);
    struct Probe {
        double t_s;
        bool held;
        double roll_deg; // NAN: not checked
    };
    // The line at 1 s takes effect from the step after it: 10 deg, then
    // 30 deg/s for the 2 s to the release.
    const Probe probes[] = {
        {0.5, false, 0.0}, {2.0, true, 40.0}, {2.999, true, 69.97}, {4.0, false, NAN}};
    for (const Probe &p : probes) {
        s.run_to(p.t_s);
        EXPECT_EQ(s.world->on_turntable(), p.held) << p.t_s;
        // A comparison with NAN always fails, so the row after the release must skip the angle and
        // check only that the vehicle is let go.
        if (!std::isnan(p.roll_deg)) {
            EXPECT_NEAR(s.world->truth().roll_rad * 180.0 / M_PI, p.roll_deg, 0.1) << p.t_s;
        }
    }
}

TEST(ScriptRunner, ARockingLineSwingsRollAndPitchAboutLevel)
{
    ScriptedWorld s("1 turntable rock 30 -20 2\n", sim::Frame::ROVER);
    // From the step after 1 s: rate = peak x cos(pi t), angle = peak / pi x
    // sin(pi t) (a 2 s period). A quarter period in the angle is at its
    // extreme (30 / pi = 9.549 deg, -6.366 deg) and the rates zero; half a
    // period in, level at the peak rates reversed. Level at the peak, the
    // body rates are the Euler rates.
    struct Probe {
        double t_s;
        double roll_deg, pitch_deg, p_deg_s, q_deg_s;
    };
    // With t counted from 1 s, the row at 2.0 s has cos(pi) = -1, so roll runs at -30 deg/s and
    // pitch, whose peak is -20, at +20. The row at 3.5 s is one full period after the first and
    // must repeat it.
    const Probe probes[] = {
        {1.5, 9.549, -6.366, 0.0, 0.0},
        {2.0, 0.0, 0.0, -30.0, 20.0},
        {3.0, 0.0, 0.0, 30.0, -20.0},
        {3.5, 9.549, -6.366, 0.0, 0.0},
    };
    for (const Probe &p : probes) {
        s.run_to(p.t_s);
        const sim::GroundTruth &t = s.world->truth();
        EXPECT_NEAR(t.roll_rad * 180.0 / M_PI, p.roll_deg, 0.1) << p.t_s;
        EXPECT_NEAR(t.pitch_rad * 180.0 / M_PI, p.pitch_deg, 0.1) << p.t_s;
        EXPECT_NEAR(t.gyro_rad_s.x * 180.0 / M_PI, p.p_deg_s, 0.2) << p.t_s;
        EXPECT_NEAR(t.gyro_rad_s.y * 180.0 / M_PI, p.q_deg_s, 0.2) << p.t_s;
        EXPECT_NEAR(t.velocity_ned_m_s.length(), 0.0, 1e-12) << "held in place";
    }
}

namespace {

// A source of pulses for runners whose tests look at pads or voltages, so its value plays no part
// in their checks.
class FixedPulses : public sim::ActuatorInput {
public:
    uint16_t pulse_width_us(uint8_t) const override { return 1500; }
};

TEST(ScriptRunner, PinLinesDriveTheBoardsPadsAndLetGo)
{
    // The board's pinout: GPIO 50..57 are servo outputs 1..8 on PB1, PB0,
    // PA8, PA3, PA2, PA1, PC9, PC8; GPIO 58 the alarm pad PA0.
    struct Pin {
        int gpio;
        stm32::ioline_t line;
    };
    const Pin pins[] = {
        {50, stm32::PAL_LINE(stm32::PORT_B, 1)}, {52, stm32::PAL_LINE(stm32::PORT_A, 8)},
        {55, stm32::PAL_LINE(stm32::PORT_A, 1)}, {57, stm32::PAL_LINE(stm32::PORT_C, 8)},
        {58, stm32::PAL_LINE(stm32::PORT_A, 0)},
    };
    for (const Pin &p : pins) {
        SCOPED_TRACE(p.gpio);
        // Pad state is reached through static functions and outlives a runner, so it is cleared
        // before the undriven level is read; otherwise the last pad's drive could carry over.
        stm32::PadHardware::reset();
        // Read before the script runs and used as the expected level both before the first line
        // and after "release", so the test needn't assume whether an idle pad reads high or low.
        const uint8_t undriven = stm32::PadHardware::wire_level(p.line);
        const std::string g = std::to_string(p.gpio);
        sim::ScenarioScript script;
        std::string error;
        ASSERT_TRUE(script.parse(
            "1 pin " + g + " low\n2 pin " + g + " high\n3 pin " + g + " release\n", error))
            << error;
        const FixedPulses board;
        // No arm callback is given, which suits this script because it has no arm or disarm line.
        sim::ScriptRunner runner(script, board, nullptr);
        const struct {
            uint64_t time_us;
            int level; // -1: the undriven level
        } steps[] = {{999999, -1}, {1000000, 0}, {2000000, 1}, {2999999, 1}, {3000000, -1}};
        // The step at 2999999 us shows that a driven level is held until the next line, and the
        // one at 3000000 us that the release takes effect at its exact time.
        for (const auto &s : steps) {
            sim::GroundTruth t;
            t.time_us = s.time_us;
            runner.record(t);
            EXPECT_EQ(stm32::PadHardware::wire_level(p.line), s.level < 0 ? undriven : s.level)
                << s.time_us;
        }
    }
    // Leaves the shared pads undriven for whatever test runs next in the same process.
    stm32::PadHardware::reset();
}

TEST(ScenarioScript, PwmAndAnalogLinesCarryTheirPinsAndValues)
{
    sim::ScenarioScript script;
    std::string error;
    ASSERT_TRUE(
        script.parse("1 pwm 55 1500\n2 pwm 58 off\n3 analog 12 1.65\n4 analog 15 0\n", error))
        << error;
    const std::vector<sim::ScriptEvent> &e = script.events();
    ASSERT_EQ(e.size(), 4U);
    EXPECT_EQ(e[0].kind, sim::ScriptEvent::Kind::PWM);
    // The GPIO number is already turned into a pad line when the text is parsed: 55 becomes PA1,
    // and 58 below becomes PA0.
    EXPECT_EQ(e[0].line, uint32_t(stm32::PAL_LINE(stm32::PORT_A, 1)));
    EXPECT_EQ(e[0].pulse_us, 1500);
    EXPECT_EQ(e[1].line, uint32_t(stm32::PAL_LINE(stm32::PORT_A, 0)));
    // "off" is stored as a width of 0, which can't be confused with a real pulse because "pwm 55
    // 0" is refused.
    EXPECT_EQ(e[1].pulse_us, 0); // off
    EXPECT_EQ(e[2].kind, sim::ScriptEvent::Kind::ANALOG);
    EXPECT_EQ(e[2].channel, 12);
    // Compared exactly, so the text must convert to the same double as the literal 1.65.
    EXPECT_EQ(e[2].volts, 1.65);
    EXPECT_EQ(e[3].channel, 15);
}

TEST(ScriptRunner, AnalogLinesSetThePinsVoltage)
{
    sim::ScenarioScript script;
    std::string error;
    ASSERT_TRUE(script.parse("1 analog 12 1.65\n2 analog 12 3.3\n", error)) << error;
    const FixedPulses board;
    sim::AnalogPins pins;
    sim::ScriptRunner runner(script, board, nullptr);
    // The pins are handed over separately from the constructor, and before the first record(), so
    // that the analog lines have somewhere to put their voltage.
    runner.attach_analog(&pins);
    const struct {
        // The first row expects 0 V, what a pin reads until a line sets it. The second line then
        // replaces 1.65 V with 3.3 V, the highest step here, rather than adding to it.
        uint64_t time_us;
        double volts;
    } steps[] = {{999999, 0.0}, {1000000, 1.65}, {2000000, 3.3}};
    for (const auto &s : steps) {
        sim::GroundTruth t;
        t.time_us = s.time_us;
        runner.record(t);
        EXPECT_EQ(pins.voltage(12), s.volts) << s.time_us;
    }
}

} // namespace

// How servos, ESCs and the winch read pulses, and the default wiring.
#include "SimWorldFixture.hpp"

#include "sim/world/ActuatorReader.hpp"

namespace {

using namespace simtest;
using sim::OutputAssignment;
using sim::OutputFunction;

TEST(ActuatorReader, PulsesBecomeDeviceCommands)
{
    struct Case {
        uint16_t pulse_us;
        double esc, servo, winch; // servo and winch last value is 0.25
    };
    const Case cases[] = {
        //  pulse    esc     servo    winch
        {1500, 0.0, 0.0, 0.5},   // neutral
        {1900, 1.0, 1.0, 1.0},   // full
        {1100, -1.0, -1.0, 0.0}, // full reverse / left / sheeted in
        {1700, 0.5, 0.5, 0.75},       {1300, -0.5, -0.5, 0.25},
        {1505, 0.0, 0.0125, 0.50625},                        // inside the ESC's dead band
        {1506, 0.015, 0.015, 0.5075},                        // just outside it
        {2000, 1.0, 1.0, 1.0},                               // beyond the end point: clamped
        {1000, -1.0, -1.0, 0.0},      {2200, 1.0, 1.0, 1.0}, // widest valid pulse
        {2201, 0.0, 0.25, 0.25}, // no valid signal: ESC stops, servo holds
        {800, -1.0, -1.0, 0.0},  // narrowest valid pulse
        {799, 0.0, 0.25, 0.25},       {0, 0.0, 0.25, 0.25}, // pin silent
    };
    OutputAssignment wiring;
    ASSERT_TRUE(wiring.assign(OutputFunction::THROTTLE, 5));
    const sim::ActuatorReader reader(wiring);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pulse_us);
        FakeActuators act;
        act.pulse[5] = c.pulse_us;
        EXPECT_NEAR(reader.esc(act, OutputFunction::THROTTLE), c.esc, 1e-12);
        EXPECT_NEAR(reader.servo(act, OutputFunction::THROTTLE, 0.25), c.servo, 1e-12);
        EXPECT_NEAR(reader.winch(act, OutputFunction::THROTTLE, 0.25), c.winch, 1e-12);
        // A function wired nowhere reads as no signal.
        EXPECT_EQ(reader.esc(act, OutputFunction::STEERING), 0.0);
        EXPECT_EQ(reader.servo(act, OutputFunction::STEERING, 0.25), 0.25);
    }
}

// A brushed motor's driver reads the duty of fast PWM: with the firmware
// driving the direction pad, duty is the magnitude and a high pad
// reverses; without, duty about 50 % is a stop (dead band 5 of the ESC's
// 400 µs half range: 1.25 %).
TEST(ActuatorReader, BrushedDriversReadTheDuty)
{
    struct Brushed final : sim::ActuatorInput {
        bool fast = true;
        double duty = 0.0;
        int pad = -1; // GPIO 58's level, -1 not an output
        uint16_t pulse_width_us(uint8_t) const override { return 1900; }
        bool motor_duty(uint8_t channel, double &d) const override
        {
            d = duty;
            return fast && channel == 2;
        }
        int pad_level(uint8_t gpio) const override { return gpio == 58 ? pad : -1; }
    };
    struct Case {
        bool fast;
        double duty;
        int pad;
        double motor;
    };
    const Case cases[] = {
        // fast  duty   pad  motor
        {true, 0.5, -1, 0.0},   // bipolar: stop
        {true, 1.0, -1, 1.0},   // full forward
        {true, 0.0, -1, -1.0},  // full reverse
        {true, 0.75, -1, 0.5},  //
        {true, 0.506, -1, 0.0}, // inside the dead band (0.012)
        {true, 0.51, -1, 0.02}, // just outside
        {true, 0.6, 0, 0.6},    // direction pad low: forward
        {true, 0.6, 1, -0.6},   // high: reverse
        {true, 0.0, 1, 0.0},    // no drive either way
        {false, 0.3, -1, 1.0},  // not fast PWM: the pulse (1900 µs) as an ESC
    };
    OutputAssignment wiring;
    ASSERT_TRUE(wiring.assign(OutputFunction::THROTTLE, 2));
    const sim::ActuatorReader reader(wiring);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.duty) + " pad " + std::to_string(c.pad));
        Brushed act;
        act.fast = c.fast;
        act.duty = c.duty;
        act.pad = c.pad;
        EXPECT_NEAR(reader.esc(act, OutputFunction::THROTTLE), c.motor, 1e-12);
    }
    EXPECT_EQ(OutputAssignment::direction_gpio(OutputFunction::THROTTLE_RIGHT), 0);
}

TEST(OutputAssignment, DefaultWiringPerFrame)
{
    struct Case {
        sim::Frame frame;
        OutputFunction function;
        int8_t channel;
    };
    const Case cases[] = {
        {sim::Frame::ROVER, OutputFunction::STEERING, 0},
        {sim::Frame::ROVER, OutputFunction::THROTTLE, 2},
        {sim::Frame::ROVER, OutputFunction::THROTTLE_LEFT, OutputAssignment::NONE},
        {sim::Frame::SKID, OutputFunction::THROTTLE_LEFT, 0},
        {sim::Frame::SKID, OutputFunction::THROTTLE_RIGHT, 2},
        {sim::Frame::SKID, OutputFunction::STEERING, OutputAssignment::NONE},
        {sim::Frame::OMNI, OutputFunction::MOTOR1, 0},
        {sim::Frame::OMNI, OutputFunction::MOTOR4, 3},
        {sim::Frame::BOAT, OutputFunction::STEERING, 0},
        {sim::Frame::BOAT, OutputFunction::THROTTLE, 2},
        {sim::Frame::SAILBOAT, OutputFunction::MAINSAIL, 3},
        {sim::Frame::SAILBOAT, OutputFunction::THROTTLE, 2},
        {sim::Frame::BALANCEBOT, OutputFunction::THROTTLE_LEFT, 0},
        {sim::Frame::BALANCEBOT, OutputFunction::THROTTLE_RIGHT, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(sim::frame_name(c.frame));
        EXPECT_EQ(OutputAssignment::defaults_for(c.frame).channel(c.function), c.channel);
    }
}

TEST(OutputAssignment, AssignChecksThePin)
{
    struct Case {
        int8_t channel;
        bool ok;
    };
    const Case cases[] = {{0, true},   {15, true},  {OutputAssignment::NONE, true},
                          {16, false}, {-2, false}, {127, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.channel));
        OutputAssignment a = OutputAssignment::defaults_for(sim::Frame::ROVER);
        EXPECT_EQ(a.assign(OutputFunction::STEERING, c.channel), c.ok);
        EXPECT_EQ(a.channel(OutputFunction::STEERING), c.ok ? c.channel : 0);
    }
    OutputAssignment a;
    EXPECT_FALSE(a.assign(OutputFunction(137), 1)); // a function no model reads
    EXPECT_EQ(a.channel(OutputFunction(137)), OutputAssignment::NONE);
}

TEST(VehicleFactory, EveryFrameHasAModelThatReadsItsWiring)
{
    const sim::Frame frames[] = {sim::Frame::ROVER, sim::Frame::SKID,     sim::Frame::OMNI,
                                 sim::Frame::BOAT,  sim::Frame::SAILBOAT, sim::Frame::BALANCEBOT};
    for (sim::Frame f : frames) {
        SCOPED_TRACE(sim::frame_name(f));
        auto model = sim::make_vehicle_model(f);
        ASSERT_NE(model, nullptr);
        EXPECT_GT(strlen(model->description()), 0u);
        // Silent pins: nothing moves (the balance bot falls where it stands).
        SimWorld s(std::move(model), sim::WorldConfig{});
        s.act.all(0);
        s.run(5.0);
        EXPECT_LT(s.truth().position_ned_m.length(), 0.05);
    }
}

} // namespace

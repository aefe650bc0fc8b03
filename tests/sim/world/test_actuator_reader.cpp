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

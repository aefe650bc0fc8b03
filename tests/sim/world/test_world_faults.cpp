// The world's faults of --fault applied to the World: each one on, then
// off, against what the World's own hooks give.
#include "sim/world/WorldFaults.hpp"
#include "tests/sim/world/SimWorldFixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using simtest::SimWorld;

// A text that does not parse is recorded as a failure, but the test goes on with f as the parser
// left it: ASSERT needs a void function.
sim::DeviceFault fault(const char *text)
{
    sim::DeviceFault f;
    std::string error;
    EXPECT_TRUE(sim::parse_device_fault(text, f, error)) << text << ": " << error;
    return f;
}

TEST(WorldFaults, OnlyTheWorldsFaultsAreKept)
{
    const std::vector<sim::DeviceFault> all = {fault("bmi270:stop"), fault("world:collision@4"),
                                               fault("world:wind=3")};
    // Two of the three: the bmi270 fault is not the world's.
    EXPECT_EQ(sim::WorldFaults(all).count(), 2u);
}

TEST(WorldFaults, CollisionStopsTheVehicleUntilItEnds)
{
    SimWorld s(sim::Frame::ROVER);
    s.act.pulse[2] = 1900;
    // Gets the rover under way first, so that the zero speed below shows a real stop.
    s.run(5.0);
    ASSERT_GT(s.speed(), 3.0);
    const sim::DeviceFault f = fault("world:collision@1+1");
    // The last argument switches the fault on or off; the test times it with its own runs.
    sim::WorldFaults::apply(s.world, f, true);
    s.run(1.0);
    EXPECT_TRUE(s.truth().collided);
    EXPECT_EQ(s.speed(), 0.0);
    sim::WorldFaults::apply(s.world, f, false);
    // The throttle pulse is still at 1900, so the rover picks up speed again without new input.
    s.run(2.0);
    EXPECT_FALSE(s.truth().collided);
    EXPECT_GT(s.speed(), 3.0);
}

TEST(WorldFaults, SlipCurrentAndWindSetTheWorldAndClear)
{
    // Full slip: the wheels spin and the vehicle stays.
    {
        SimWorld s(sim::Frame::ROVER);
        const sim::DeviceFault f = fault("world:slip=1");
        // On before the throttle opens, so the rover never gains speed that it could coast on.
        sim::WorldFaults::apply(s.world, f, true);
        s.act.pulse[2] = 1900;
        s.run(2.0);
        EXPECT_LT(s.speed(), 0.01);
        sim::WorldFaults::apply(s.world, f, false);
        s.run(2.0);
        EXPECT_GT(s.speed(), 1.0);
    }
    struct Case {
        const char *text;
        double current_north_m_s, wind_m_s;
    };
    // Each case expects zero for the other setting, so a value that lands in the wrong one fails.
    const Case cases[] = {{"world:current=-1.5", -1.5, 0.0}, {"world:wind=12", 0.0, 12.0}};
    for (const Case &c : cases) {
        SimWorld s(sim::Frame::BOAT);
        const sim::DeviceFault f = fault(c.text);
        sim::WorldFaults::apply(s.world, f, true);
        // No step runs between apply() and these checks: the settings must show at once.
        EXPECT_EQ(s.world.environment().config().current_north_m_s, c.current_north_m_s) << c.text;
        EXPECT_EQ(s.world.environment().config().wind_speed_m_s, c.wind_m_s) << c.text;
        // The wind blows from north: the air moves south.
        EXPECT_NEAR(s.world.environment().wind_ned_m_s().x, -c.wind_m_s, 1e-9) << c.text;
        sim::WorldFaults::apply(s.world, f, false);
        EXPECT_EQ(s.world.environment().config().current_north_m_s, 0.0) << c.text;
        EXPECT_EQ(s.world.environment().config().wind_speed_m_s, 0.0) << c.text;
    }
}

} // namespace

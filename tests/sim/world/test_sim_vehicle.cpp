// The physics on the kernel stand-in's virtual clock.
#include "SimWorldFixture.hpp"

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "sim/world/SimVehicle.hpp"

namespace {

TEST(SimVehicle, PhysicsRunsAsKernelEventsBesideTheFirmware)
{
    sim::SimOptions opts;
    opts.frame = sim::Frame::BALANCEBOT;
    const sim::NoActuators silent;
    sim::SimVehicle vehicle(opts, silent);

    HK_HostKernel::Options kopts;
    kopts.duration_us = 2000000;
    kopts.stop_when_main_returns = false;
    uint64_t seen_time_us = 0;
    uint64_t seen_at_us = 0;
    bool second_start = true;
    const auto r = HK_HostKernel::run(kopts, [&] {
        ASSERT_TRUE(vehicle.start());
        second_start = vehicle.start();
        // A firmware thread sleeping 100 ms finds the world 100 ms on.
        chThdSleepMilliseconds(100);
        seen_at_us = HK_HostKernel::now_us();
        seen_time_us = vehicle.world().truth().time_us;
    });
    EXPECT_EQ(r, HK_HostKernel::RunResult::DURATION_REACHED);
    EXPECT_FALSE(second_start);
    EXPECT_EQ(seen_time_us, seen_at_us / 1000 * 1000);
    EXPECT_GE(seen_at_us, 100000u);
    EXPECT_GE(vehicle.steps(), 1999u);
    EXPECT_LE(vehicle.steps(), 2000u);
    // The home and frame of the options: the bot fell where it stood.
    EXPECT_NEAR(vehicle.world().truth().lat_deg, -35.0, 1e-9);
    EXPECT_LT(vehicle.world().truth().pitch_rad, -1.0);
}

} // namespace

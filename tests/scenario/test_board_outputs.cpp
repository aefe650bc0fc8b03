// The booted board's "rcout" thread runs the output driver's own loop: the
// driver's wait for the end of start-up is asked from that thread, and only
// once the HAL is up.
#include "board_port/HAL_ChibiOS.hpp"
#include "board_port/RCOutputServices.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Output services that note which threads asked whether start-up is over,
// and answer "not yet" until the vehicle's setup() has run.
class WatchingOutputServices : public ChibiOS::RCOutputServices {
public:
    bool setup_done = false;
    std::set<std::string> askers;

    bool system_initialised() override
    {
        const char *name = chRegGetThreadNameX(chThdGetSelfX());
        askers.insert(name != nullptr ? name : "");
        return setup_done;
    }
};

class BoardOutputs : public board_test::BoardFixture {
protected:
    // boot() with the output services installed in the fresh HAL object
    // before run(), as the vehicle's static set-up does.
    void boot_with_outputs(ChibiOS::RCOutputServices &outputs, uint64_t duration_us)
    {
        chip.restart();
        hal_chibios_host_restart();
        board().console = &console;
        board().set_services(&services);
        board().board_rcout().set_services(&outputs);
        HK_HostKernel::Options opts;
        opts.duration_us = duration_us;
        HK_HostKernel::run(opts, [this] {
            board_early_init();
            hal_chibios_late_init();
            board().run(0, nullptr, &vehicle);
        });
    }
};

TEST_F(BoardOutputs, RcoutThreadRunsTheOutputDriver)
{
    WatchingOutputServices outputs;
    vehicle.on_setup = [&] { outputs.setup_done = true; };
    boot_with_outputs(outputs, 200000);
    EXPECT_EQ(outputs.askers.count("rcout"), 1u);
}

} // namespace

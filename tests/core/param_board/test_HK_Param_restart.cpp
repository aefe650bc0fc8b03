// Parameters across runs of the simulator: the board's store over the
// flash image in the state directory, as halvark-sim keeps it. What one
// run saves, the next run loads.
#include "tests/board_port/StorageFixture.hpp"
#include "tests/core/param/ParamTables.hpp"

#include "sim/board/BoardFlash.hpp"
#include "sim/board/StateDir.hpp"
#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

namespace param_test {
namespace {

using P = HK_Param;

class ParamRestart : public ParamFixture {
protected:
    void SetUp() override
    {
        ParamFixture::SetUp();
        char dir_template[] = "/tmp/hk_param_state_XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        state_dir = dir_template;
    }
    void TearDown() override
    {
        const std::string cmd = "rm -rf '" + state_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        ParamFixture::TearDown();
    }

    // One run of the simulated board: start-up as the vehicle does it,
    // body, then the storage thread until every line is on flash.
    void run(bool wipe, const std::function<void()> &body)
    {
        std::string error;
        ASSERT_TRUE(sim::prepare_state_dir(state_dir, wipe, error)) << error;
        sim::BoardFlash flash;
        ASSERT_TRUE(flash.open(state_dir, error)) << error;
        hk_test::on_board([&] {
            hk_test::TestServices services;
            ChibiOS::Storage storage(services, nullptr);
            StorageManager::set_store(&storage, nullptr);
            world().scheduler.on_sleep = [&storage]() { storage._timer_tick(); };
            build();
            EXPECT_TRUE(P::load_all());
            body();
            world().scheduler.run_io();
            for (int i = 0; i < 5000; i++) {
                storage._timer_tick();
                world().scheduler.run_io();
                chThdSleepMilliseconds(1);
            }
            world().scheduler.on_sleep = nullptr;
            StorageManager::set_store(&world().storage, nullptr);
        });
    }

    std::string state_dir;
};

TEST_F(ParamRestart, ASavedParameterSurvivesTheNextRun)
{
    run(true, [this] {
        EXPECT_EQ(vehicle->sched.loop_rate.get(), 50);
        vehicle->sched.loop_rate.set_and_save(250);
        vehicle->compass.ofs.set_and_save(Vector3<float>(1.5f, -2, 30));
    });
    run(false, [this] {
        EXPECT_EQ(vehicle->sched.loop_rate.get(), 250);
        EXPECT_FLOAT_EQ(vehicle->compass.ofs.get().z, 30.0f);
        vehicle->sched.loop_rate.set_and_save(300);
    });
    run(false, [this] { EXPECT_EQ(vehicle->sched.loop_rate.get(), 300); });
    // A wiped state directory starts from the defaults.
    run(true, [this] { EXPECT_EQ(vehicle->sched.loop_rate.get(), 50); });
}

} // namespace
} // namespace param_test

// A parameter saved while armed, on the board's store over the simulated
// chip, at a moment the flash log needs a fold it may not do before disarm:
// the io thread must not wait for flash, and the value must be on flash
// once the vehicle is disarmed.
#include "tests/board_port/StorageFixture.hpp"
#include "tests/core/param/ParamTables.hpp"

#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

namespace param_test {
namespace {

using P = HK_Param;

class ParamArmed : public ParamFixture {};

TEST_F(ParamArmed, NewParameterSavedWhileArmedSurvivesDisarmAndReboot)
{
    hk_test::on_board([&] {
        hk_test::StorageFixture f(3);
        StorageManager::set_store(f.storage.get(), nullptr);
        build();
        ASSERT_TRUE(P::load_all());
        f.run_ms(50);

        // Armed: another client keeps changing mission lines until the log
        // needs a fold that has to wait for disarm.
        f.services.armed = true;
        StorageAccess mission(StorageManager::StorageMission);
        uint32_t stuck_ms = 0;
        for (uint32_t i = 0; i < 20000 && stuck_ms < 100; i++) {
            const uint8_t data[8] = {uint8_t(i), uint8_t(i >> 8), 1, 2, 3, 4, 5, 6};
            (void)mission.write_block(uint16_t(i * 8 % 4600), data, sizeof(data));
            f.run_ms(1);
            stuck_ms = f.dirty_lines() > 0 ? stuck_ms + 1 : 0;
        }
        ASSERT_GE(stuck_ms, 100u) << "the log never had to wait";

        // A new record: were the io thread to wait, the store would run on
        // meanwhile, and every wait is counted.
        world().scheduler.on_sleep = [&f]() { f.run_ms(1); };
        const uint32_t sleeps = world().scheduler.sleeps;
        vehicle->sysid.set(42);
        vehicle->sysid.save();
        for (int ms = 0; ms < 200; ms++) {
            world().scheduler.run_io();
            f.run_ms(1);
        }
        EXPECT_EQ(world().scheduler.sleeps, sleeps) << "the io thread waited for flash";
        EXPECT_TRUE(world().status_texts.empty()) << world().status_texts.front();
        EXPECT_GT(f.dirty_lines(), 0u);

        // Disarmed, the log folds and the record reaches flash.
        f.services.armed = false;
        for (int ms = 0; ms < 3000; ms++) {
            world().scheduler.run_io();
            f.run_ms(1);
        }
        EXPECT_EQ(f.dirty_lines(), 0u);
        world().scheduler.on_sleep = nullptr;

        f.reboot();
        StorageManager::set_store(f.storage.get(), nullptr);
        build();
        ASSERT_TRUE(P::load_all());
        EXPECT_EQ(vehicle->sysid.get(), 42);
        StorageManager::set_store(&world().storage, nullptr);
    });
}

} // namespace
} // namespace param_test

// Soak: parameter saves on the board's store (RAM mirror, lowest dirty line
// first, the flash sector log on the simulated chip), with other clients
// writing the mission area, the power cut at the N-th flash operation of
// each boot and N swept. After every restart the parameter list must be
// sound (RecordListCheck) and load.
#include "tests/board_port/StorageFixture.hpp"
#include "tests/core/param/ParamTables.hpp"
#include "tests/core/param/RecordListCheck.hpp"

#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace param_test {
namespace {

using P = HK_Param;

class ParamSoak : public ParamFixture {
protected:
    // Boots `boots` times, cutting the power cut_after flash operations
    // into each; returns the boots that came back with a sound list.
    uint32_t soak(uint32_t cut_after, uint32_t boots, uint32_t seed)
    {
        std::mt19937 rng(seed);
        hk_test::StorageFixture f(seed);
        StorageManager::set_store(f.storage.get(), nullptr);
        // The storage thread runs while a save waits for flash.
        world().scheduler.on_sleep = [&f]() {
            if (f.board.model.powered()) {
                f.run_ms(1);
            }
        };
        build();
        EXPECT_TRUE(P::load_all());
        f.run_ms(50); // the new list's header reaches flash
        RecordListCheck list;
        uint32_t good = 0;
        for (uint32_t boot = 0; boot < boots; boot++) {
            f.board.model.cut_power_at(f.board.model.operation_count() + cut_after);
            for (uint32_t step = 0; f.board.model.powered() && step < 100000; step++) {
                change_one(rng, list);
                if (rng() % 3 == 0) {
                    // Another client dirties lines below the parameter rows.
                    StorageAccess mission(StorageManager::StorageMission);
                    const uint8_t junk[6] = {uint8_t(rng()), 1, 2, 3, 4, uint8_t(step)};
                    (void)mission.write_block(uint16_t(rng() % 4000), junk, sizeof(junk));
                }
                f.run_ms(rng() % 4);
            }
            f.reboot();
            StorageManager::set_store(f.storage.get(), nullptr);
            const std::vector<uint8_t> area = param_area();
            const std::string when =
                "cut after " + std::to_string(cut_after) + ", boot " + std::to_string(boot);
            list.check(area, when);
            if (::testing::Test::HasFatalFailure()) {
                break;
            }
            build();
            EXPECT_TRUE(P::load_all()) << when;
            good++;
        }
        world().scheduler.on_sleep = nullptr;
        StorageManager::set_store(&world().storage, nullptr);
        return good;
    }

    void change_one(std::mt19937 &rng, RecordListCheck &list)
    {
        Vehicle &v = *vehicle;
        P *vars[] = {&v.sysid,          &v.cruise,      &v.bits,
                     &v.big16,          &v.k300,        &v.sched.loop_rate,
                     &v.sched.debug,    &v.compass.dec, &v.compass.nested.gain,
                     &v.compass.dev_id, &v.compass.ofs};
        P *ap = vars[rng() % (sizeof(vars) / sizeof(vars[0]))];
        P::VarRef ref;
        ASSERT_TRUE(P::find_var_info(ap, ref));
        const float x = float(int(rng() % 2000) - 1000);
        if (ref.type == HK_PARAM_VECTOR3F) {
            static_cast<HK_Vector3f *>(ap)->set(Vector3<float>(x, x + 1, x + 2));
        } else {
            P::set_value(ref.type, ap, x);
        }
        list.note(ap);
        saves++;
        ap->save(true);
        world().scheduler.run_io();
    }

    uint32_t saves = 0;
};

TEST_F(ParamSoak, PowerCutAtEveryNthFlashOperationKeepsTheListSound)
{
    const uint32_t cuts[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
    hk_test::on_board([&] {
        for (uint32_t cut : cuts) {
            EXPECT_EQ(soak(cut, 6, cut + 7), 6u) << "cut after " << cut;
            if (HasFatalFailure()) {
                return;
            }
        }
    });
    // Enough saves that many cuts land inside one.
    EXPECT_GT(saves, 1000u);
}

} // namespace
} // namespace param_test

// The board's persistent store, end to end: the firmware boots on the
// simulated board over a state directory, the vehicle writes storage areas
// through StorageManager in setup(), and after the board restarts over the
// same directory (a fresh HAL object, the flash image reopened) the bytes
// read back through hal.storage and through the areas' accessors.
#include "board_port/HAL_ChibiOS.hpp"
#include "sim/board/BoardFlash.hpp"
#include "sim/board/StateDir.hpp"
#include "storage/StorageManager.hpp"
#include "tests/scenario/ScenarioFixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t BOOT_US = 3000000; // long enough for every dirty line to reach flash

// One area write per storage type that has room, each with its own pattern.
struct Case {
    StorageManager::StorageType type;
    uint16_t offset;
    uint16_t length;
    uint8_t seed;
};
const Case cases[] = {
    {StorageManager::StorageParam, 0, 64, 0x11},
    {StorageManager::StorageParam, 4000, 300, 0x22}, // crosses into the next parameter row
    {StorageManager::StorageMission, 10, 200, 0x33},
    {StorageManager::StorageFence, 0, 48, 0x44},
    {StorageManager::StorageKeys, 0, 32, 0x55},
};

std::vector<uint8_t> pattern(const Case &c)
{
    std::vector<uint8_t> bytes(c.length);
    for (uint16_t i = 0; i < c.length; i++) {
        bytes[i] = uint8_t(c.seed + i * 7);
    }
    return bytes;
}

class StorageAcrossBoots : public scenario_test::StateDirFixture {
protected:
    // One boot of the board over the state directory; the flash image is
    // opened afresh, as the simulator does when it starts.
    void boot_over_state(bool wipe)
    {
        std::string error;
        ASSERT_TRUE(sim::prepare_state_dir(dir, wipe, error)) << error;
        sim::BoardFlash flash;
        ASSERT_TRUE(flash.open(dir, error)) << error;
        boot(BOOT_US);
    }
};

TEST_F(StorageAcrossBoots, AreasWrittenInOneBootReadBackInTheNext)
{
    bool wired = false;
    bool all_on_flash = false;
    vehicle.on_setup = [&] {
        wired = StorageManager::store() == hal.storage && hal.storage != nullptr;
        for (const Case &c : cases) {
            const std::vector<uint8_t> bytes = pattern(c);
            EXPECT_TRUE(StorageAccess(c.type).write_block(c.offset, bytes.data(), c.length));
        }
    };
    vehicle.on_loop = [&] {
        all_on_flash = true;
        for (const Case &c : cases) {
            all_on_flash = all_on_flash && StorageAccess(c.type).on_flash(c.offset, c.length);
        }
        chThdSleepMilliseconds(10);
    };
    boot_over_state(true);
    EXPECT_TRUE(wired);
    EXPECT_TRUE(all_on_flash) << "the storage thread did not flush the writes";

    std::vector<std::vector<uint8_t>> seen(sizeof(cases) / sizeof(cases[0]));
    uint8_t raw[64] = {};
    vehicle.on_loop = nullptr;
    vehicle.on_setup = [&] {
        hal.storage->read_block(raw, 0, sizeof(raw));
        for (size_t i = 0; i < seen.size(); i++) {
            seen[i].assign(cases[i].length, 0);
            EXPECT_TRUE(StorageAccess(cases[i].type)
                            .read_block(seen[i].data(), cases[i].offset, cases[i].length));
        }
    };
    boot_over_state(false);

    // The first parameter area starts the store.
    const std::vector<uint8_t> first = pattern(cases[0]);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof(raw)), first);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i], pattern(cases[i])) << "case " << i;
    }
}

TEST_F(StorageAcrossBoots, WipedStateStartsEmpty)
{
    vehicle.on_setup = [&] {
        const std::vector<uint8_t> bytes = pattern(cases[0]);
        EXPECT_TRUE(StorageAccess(cases[0].type).write_block(0, bytes.data(), cases[0].length));
    };
    boot_over_state(true);

    uint8_t raw[64] = {};
    vehicle.on_setup = [&] { hal.storage->read_block(raw, 0, sizeof(raw)); };
    boot_over_state(true);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + sizeof(raw)), std::vector<uint8_t>(sizeof(raw), 0));
}

} // namespace

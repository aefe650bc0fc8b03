// on_flash(): whether a range of the store has reached flash, which the
// parameter records use to order their writes.
#include "StorageFixture.hpp"

#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

using hk_test::on_board;
using hk_test::StorageFixture;

TEST(StorageOnFlash, FollowsTheDirtyLinesOfTheRange)
{
    on_board([] {
        StorageFixture f;
        const uint8_t bytes[4] = {1, 2, 3, 4};
        f.storage->write_block(14, bytes, 4); // lines 1 and 2
        struct Case {
            uint16_t offset;
            size_t n;
            bool flushed;
        };
        const Case before[] = {
            {0, 8, true},  {8, 8, false}, {16, 4, false},
            {24, 8, true}, {14, 0, true}, {15360, 1, false}, // outside the store
        };
        for (const Case &c : before) {
            EXPECT_EQ(f.storage->on_flash(c.offset, c.n), c.flushed) << c.offset << "+" << c.n;
        }
        // One write across two lines reaches flash in one block.
        f.run_ms(1);
        EXPECT_TRUE(f.storage->on_flash(8, 8));
        EXPECT_TRUE(f.storage->on_flash(14, 4));

        // Two writes of a line each go one line per tick, lowest first.
        f.storage->write_block(40, bytes, 4); // line 5
        f.storage->write_block(32, bytes, 4); // line 4
        EXPECT_FALSE(f.storage->on_flash(32, 16));
        f.run_ms(1);
        EXPECT_TRUE(f.storage->on_flash(32, 8));
        EXPECT_FALSE(f.storage->on_flash(40, 8));
        f.run_ms(1);
        EXPECT_TRUE(f.storage->on_flash(32, 16));
    });
}

TEST(StorageOnFlash, AccessorMapsLogicalRangesOntoTheAreas)
{
    on_board([] {
        StorageFixture f;
        StorageManager::set_store(f.storage.get(), nullptr);
        StorageAccess params(StorageManager::StorageParam);
        const uint8_t bytes[2] = {9, 9};
        // Logical 1280 of the parameters is physical 4096.
        ASSERT_TRUE(params.write_block(1280, bytes, 2));
        EXPECT_FALSE(params.on_flash(1279, 2));
        EXPECT_TRUE(params.on_flash(1272, 8));
        EXPECT_FALSE(params.on_flash(8700, 8)); // runs past the area
        f.run_ms(1);
        EXPECT_TRUE(params.on_flash(1279, 2));
        StorageManager::set_store(nullptr, nullptr);
    });
}

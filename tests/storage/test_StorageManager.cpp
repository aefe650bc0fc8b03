// Storage areas: the layout, each type's size and the accessor's walk
// across a type's areas, over a plain RAM store.
#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A RAM store recording the physical pieces each call touched.
class RamStore : public HK_HAL::Storage {
public:
    struct Piece {
        uint16_t offset;
        size_t n;
        // Needed so that EXPECT_EQ can compare whole vectors of pieces.
        bool operator==(const Piece &o) const { return offset == o.offset && n == o.n; }
    };
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override
    {
        memcpy(dst, &bytes[src], n);
        // Recorded in call order, so a test sees how one access was split as well as which bytes
        // it touched.
        pieces.push_back({src, n});
    }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        memcpy(&bytes[dst], src, n);
        pieces.push_back({dst, n});
    }
    void _timer_tick() override {}
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&, size_t &) override { return false; }

    uint8_t bytes[STORAGE_SIZE] = {};
    std::vector<Piece> pieces;
};

struct Fixture {
    // The constructor body runs after store is built and the destructor body before it is
    // destroyed, so StorageManager never holds a pointer to a dead store.
    Fixture() { StorageManager::set_store(&store, nullptr); }
    ~Fixture() { StorageManager::set_store(nullptr, nullptr); }
    RamStore store;
};

} // namespace

TEST(StorageManager, AreasTileTheStore)
{
    // Rows in order, back to back, except the 8 spare bytes before 8192.
    uint32_t expected_offset = 0;
    for (const auto &area : StorageManager::layout) {
        // The row ending at 8184 is followed by one at 8192; skipping the gap here keeps the
        // equality check strict for every other row.
        if (expected_offset == 8184) {
            expected_offset = 8192;
        }
        EXPECT_EQ(area.offset, expected_offset);
        expected_offset += area.length;
    }
    // Nothing may be left over after the last row, nor may it run past the store.
    EXPECT_EQ(expected_offset, StorageManager::STORAGE_SIZE);
}

TEST(StorageManager, TypeSizes)
{
    struct Case {
        StorageManager::StorageType type;
        uint16_t size;
    };
    const Case cases[] = {
        {StorageManager::StorageParam, 8704},  {StorageManager::StorageMission, 4638},
        {StorageManager::StorageRally, 450},   {StorageManager::StorageFence, 416},
        {StorageManager::StorageKeys, 64},     {StorageManager::StorageBindInfo, 56},
        {StorageManager::StorageCANDNA, 1024},
    };
    // No store is set in this test: a type's size has to come from the layout alone.
    for (const Case &c : cases) {
        EXPECT_EQ(StorageAccess(c.type).size(), c.size) << int(c.type);
    }
}

TEST(StorageManager, AccessorWalksTheAreasOfItsType)
{
    using Piece = RamStore::Piece;
    struct Case {
        const char *what;
        StorageManager::StorageType type;
        bool write;
        uint16_t offset, n;
        bool ok;
        std::vector<Piece> pieces;
    };
    // Offsets count within a type, pieces are physical. The first param row holds 1280 bytes, so
    // 10 bytes at 1275 split into 5 at 1275 and 5 at 4096. The first mission row starts at 1280
    // and ends before 3786, so offset 2500 lands on 3780 with 6 bytes left in the row. An access
    // past the end returns false, but the part that fits has already been written: 8 of the 10
    // bytes at 4630.
    const Case cases[] = {
        {"param read across rows 0 and 4",
         StorageManager::StorageParam,
         false,
         1275,
         10,
         true,
         {{1275, 5}, {4096, 5}}},
        {"param into the third row",
         StorageManager::StorageParam,
         true,
         2560,
         4,
         true,
         {{8192, 4}}},
        {"mission at its end", StorageManager::StorageMission, true, 4638, 1, false, {}},
        {"mission past its end",
         StorageManager::StorageMission,
         true,
         4630,
         10,
         false,
         {{8056, 8}}},
        {"mission across its rows",
         StorageManager::StorageMission,
         false,
         2500,
         10,
         true,
         {{3780, 6}, {5932, 4}}},
        {"keys whole", StorageManager::StorageKeys, false, 0, 64, true, {{8064, 64}}},
        {"rally across rows",
         StorageManager::StorageRally,
         true,
         149,
         2,
         true,
         {{3935, 1}, {5376, 1}}},
        {"nothing", StorageManager::StorageFence, false, 0, 0, true, {}},
    };
    for (const Case &c : cases) {
        // A new store for each case starts with an empty piece list.
        Fixture f;
        const StorageAccess access(c.type);
        // Must hold the largest n in the table, the 64 bytes of the keys case.
        uint8_t buf[64] = {};
        const bool ok = c.write ? access.write_block(c.offset, buf, c.n)
                                : access.read_block(buf, c.offset, c.n);
        EXPECT_EQ(ok, c.ok) << c.what;
        // Checked for failing cases too, since they may touch the store before returning false.
        EXPECT_EQ(f.store.pieces, c.pieces) << c.what;
    }
}

TEST(StorageManager, FixedSizeValuesAreLittleEndian)
{
    Fixture f;
    const StorageAccess access(StorageManager::StorageFence);
    // The first fence row holds 160 bytes, so the low two bytes go to its last two places and the
    // high two to the start of the next row at 5676.
    EXPECT_TRUE(access.write_uint32(158, 0x11223344)); // straddles rows 3 and 6
    EXPECT_EQ(f.store.bytes[3936 + 158], 0x44);
    EXPECT_EQ(f.store.bytes[3936 + 159], 0x33);
    EXPECT_EQ(f.store.bytes[5676], 0x22);
    EXPECT_EQ(f.store.bytes[5677], 0x11);
    EXPECT_EQ(access.read_uint32(158), 0x11223344u);
    EXPECT_TRUE(access.write_uint16(0, 0xBEEF));
    EXPECT_EQ(access.read_uint16(0), 0xBEEF);
    // 415 is the last valid offset of the 416-byte fence type, so the same write at 416 must fail.
    EXPECT_TRUE(access.write_byte(415, 0x5A));
    EXPECT_EQ(access.read_byte(415), 0x5A);
    EXPECT_FALSE(access.write_byte(416, 1));
    EXPECT_TRUE(access.write_float(20, -1.5f));
    // -1.5 has an exact binary form, so comparing with plain equality is sound.
    EXPECT_EQ(access.read_float(20), -1.5f);
    // Four bytes at 414 would end at 418, two past the end of the type.
    EXPECT_FALSE(access.write_float(414, 1.0f));
}

TEST(StorageManager, NoStoreFailsCleanly)
{
    // Set explicitly so that the result doesn't depend on which tests ran before.
    StorageManager::set_store(nullptr, nullptr);
    const StorageAccess access(StorageManager::StorageParam);
    uint8_t b = 0;
    EXPECT_FALSE(access.read_block(&b, 0, 1));
    EXPECT_FALSE(access.write_block(0, &b, 1));
    StorageManager::erase(); // no store, no console: nothing to do, no crash
}

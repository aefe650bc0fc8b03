#include "FilesystemFixture.hpp"

#include "filesystem/HK_StorageBackupFiles.hpp"
#include "storage/StorageManager.hpp"

#include <vector>

using fs_test::FilesystemFixture;

// Each boot writes the next backup of the store to the card: STRG0.bak,
// STRG1.bak, ... and after STRG99.bak the ring starts again at STRG0.bak.
TEST_F(FilesystemFixture, StorageBackupsRingThroughTheCard)
{
    HK_StorageBackupFiles files(services);
    std::vector<uint8_t> store(StorageManager::STORAGE_SIZE);
    struct Case {
        int boots;          // backups written so far, after this row
        const char *last;   // last_storage_bak
        const char *newest; // the file just written
    };
    const Case cases[] = {
        {1, "0\r\n", "/HKV/STRG_BAK/STRG0.bak"},
        {2, "1\r\n", "/HKV/STRG_BAK/STRG1.bak"},
        {100, "99\r\n", "/HKV/STRG_BAK/STRG99.bak"},
        {101, "0\r\n", "/HKV/STRG_BAK/STRG0.bak"},
    };
    int boots = 0;
    for (const Case &c : cases) {
        while (boots < c.boots) {
            for (size_t i = 0; i < store.size(); i++) {
                store[i] = uint8_t(i + boots);
            }
            ASSERT_TRUE(HK_StorageBackup(files).write(store.data())) << boots;
            boots++;
        }
        EXPECT_EQ(get("/HKV/STRG_BAK/last_storage_bak"), c.last) << c.boots;
        const std::string copy = get(c.newest);
        ASSERT_EQ(copy.size(), store.size()) << c.newest;
        for (const auto &area : StorageManager::layout) {
            if (area.type != StorageManager::StorageKeys) {
                EXPECT_EQ(uint8_t(copy[area.offset]), store[area.offset]) << c.newest;
            } else {
                EXPECT_EQ(uint8_t(copy[area.offset]), 0) << "keys leaked into " << c.newest;
            }
        }
    }
    auto *d = HK::FS().opendir("/HKV/STRG_BAK");
    ASSERT_NE(d, nullptr);
    int n = 0;
    while (HK::FS().readdir(d) != nullptr) {
        n++;
    }
    HK::FS().closedir(d);
    EXPECT_EQ(n, 101); // 100 copies and last_storage_bak
}

// Without a card the backup gives up after about a second.
TEST_F(FilesystemFixture, StorageBackupWithoutACard)
{
    card.set_inserted(false);
    HK_StorageBackupFiles files(services);
    std::vector<uint8_t> store(StorageManager::STORAGE_SIZE);
    EXPECT_FALSE(HK_StorageBackup(files).write(store.data()));
    EXPECT_GE(services.now_ms, HK_StorageBackup::MOUNT_TIMEOUT_MS);
}

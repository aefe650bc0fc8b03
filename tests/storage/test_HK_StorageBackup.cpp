// The SD-card backup of the store: numbering in a ring of 100, the card
// failures that only lose the backup, and the signing keys kept out.
#include "storage/HK_StorageBackup.hpp"
#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A card as a map of paths to contents, with a clock that delays advance.
class FakeFiles : public HK_StorageBackup::Files {
public:
    // The post-increment compares the number of earlier calls, so with mount_failures at 20 the
    // first 20 calls fail and the 21st succeeds.
    bool retry_mount() override { return mount_attempts++ >= mount_failures; }
    int mkdir(const char *path) override
    {
        if (mkdir_error) {
            return mkdir_error;
        }
        // insert reports false for a path already in the set, which becomes the "already exists"
        // error instead of a second success.
        return dirs.insert(path).second ? 0 : HK_StorageBackup::ERR_EEXIST;
    }
    int read_file(const char *path, uint8_t *dst, uint16_t n) override
    {
        auto it = files.find(path);
        if (it == files.end()) {
            return -1;
        }
        // A short file gives a short count, not an error; only a missing file returns -1.
        const size_t len = std::min<size_t>(n, it->second.size());
        if (len > 0) {
            memcpy(dst, it->second.data(), len);
        }
        return int(len);
    }
    int open_write(const char *path) override
    {
        // The descriptor is the index into open_paths. Entries are never removed, so each open
        // gets its own number and close has nothing to do.
        open_paths.push_back(path);
        // Opening creates or empties the file at once, even when full makes every later write
        // fail.
        files[path].clear();
        return int(open_paths.size() - 1);
    }
    int write(int fd, const void *src, uint32_t n) override
    {
        if (full) {
            return -1;
        }
        auto &f = files[open_paths[size_t(fd)]];
        f.insert(f.end(), static_cast<const uint8_t *>(src), static_cast<const uint8_t *>(src) + n);
        return int(n);
    }
    void close(int) override {}
    uint32_t millis() override { return now_ms; }
    // Fake time moves only here, so the timeout cases run without real waiting.
    void delay_ms(uint16_t ms) override { now_ms += ms; }

    void put(const std::string &path, const std::string &text)
    {
        files[path] = std::vector<uint8_t>(text.begin(), text.end());
    }
    // operator[] adds an empty entry for a missing path, so a missing file reads as an empty
    // string.
    std::string text(const std::string &path)
    {
        return std::string(files[path].begin(), files[path].end());
    }

    uint32_t mount_failures = 0;
    uint32_t mount_attempts = 0;
    int mkdir_error = 0;
    bool full = false;
    uint32_t now_ms = 0;
    std::set<std::string> dirs;
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<std::string> open_paths;
};

const std::string DIR = "/HKV/STRG_BAK";

} // namespace

TEST(StorageBackup, NumbersTheCopiesInARing)
{
    struct Case {
        const char *last; // content of last_storage_bak, nullptr: missing
        const char *file;
        const char *noted;
    };
    // Each copy takes the noted number plus one, modulo 100: 41 gives 42 and 99 wraps to 0. In the
    // last row the 9 characters read are 123456789, the next number is 123456790, and its
    // remainder is 90.
    const Case cases[] = {
        {nullptr, "STRG0.bak", "0\r\n"},
        {"", "STRG0.bak", "0\r\n"},
        {"0\r\n", "STRG1.bak", "1\r\n"},
        {"41\r\n", "STRG42.bak", "42\r\n"},
        {"99\r\n", "STRG0.bak", "0\r\n"},
        {"123456789012", "STRG90.bak", "90\r\n"}, // only 9 characters are read
    };
    static uint8_t store[StorageManager::STORAGE_SIZE];
    for (const Case &c : cases) {
        FakeFiles files;
        if (c.last) {
            files.put(DIR + "/last_storage_bak", c.last);
        }
        HK_StorageBackup backup(files);
        EXPECT_TRUE(backup.write(store)) << c.file;
        EXPECT_EQ(files.text(DIR + "/last_storage_bak"), c.noted) << c.file;
        // A copy under the wrong name shows up here as size 0, because the lookup creates an empty
        // entry.
        EXPECT_EQ(files.files[DIR + "/" + c.file].size(), size_t(StorageManager::STORAGE_SIZE))
            << c.file;
    }
}

TEST(StorageBackup, SigningKeysNeverReachTheCard)
{
    static uint8_t store[StorageManager::STORAGE_SIZE];
    // A non-zero fill lets blanked bytes be told apart from copied ones.
    memset(store, 0xAB, sizeof(store));
    FakeFiles files;
    HK_StorageBackup backup(files);
    ASSERT_TRUE(backup.write(store));
    const std::vector<uint8_t> &copy = files.files[DIR + "/STRG0.bak"];
    ASSERT_EQ(copy.size(), sizeof(store));
    for (uint32_t i = 0; i < copy.size(); i++) {
        // These 64 bytes, 8064 to 8127, must be zero in the copy, while both neighbours keep 0xAB.
        const bool key = i >= 8064 && i < 8128;
        ASSERT_EQ(copy[i], key ? 0 : 0xAB) << i;
    }
    EXPECT_EQ(store[8064], 0xAB) << "the store itself is untouched";
}

TEST(StorageBackup, CardProblemsOnlyLoseTheBackup)
{
    struct Case {
        const char *what;
        uint32_t mount_failures;
        int mkdir_error;
        bool full;
        bool ok;
    };
    // 20 failed mounts must still fit in the retry time, while 1000000 can't be used up before it
    // ends.
    const Case cases[] = {
        {"mounts after a few tries", 20, 0, false, true},
        {"never mounts", 1000000, 0, false, false},
        {"directory exists", 0, HK_StorageBackup::ERR_EEXIST, false, true},
        {"directory fails", 0, 5, false, false},
        {"card full", 0, 0, true, false},
    };
    static uint8_t store[StorageManager::STORAGE_SIZE];
    for (const Case &c : cases) {
        FakeFiles files;
        files.mount_failures = c.mount_failures;
        files.mkdir_error = c.mkdir_error;
        files.full = c.full;
        HK_StorageBackup backup(files);
        EXPECT_EQ(backup.write(store), c.ok) << c.what;
        EXPECT_LE(files.now_ms, 1001u) << c.what << ": gives up on the card after about 1 s";
        if (c.full) {
            // count is used because operator[] would create the entry being tested for. The number
            // is noted before the copy is opened, so a failed note must leave no STRG0.bak behind.
            EXPECT_EQ(files.files.count(DIR + "/STRG0.bak"), 0u)
                << "the copy needs the noted number";
        }
    }
}

/*
 * Checks the generated files under "@SYS" by plugging a fake source of reports, storage and flash
 * into the backend and reading the results through HK::FS(). SetUp installs the fake before a test
 * body runs and TearDown removes it, so opens and reads must happen between the two. The tests
 * cover the listing, which names open and what stat says of them, the blanking of key areas in the
 * binary files, and the four descriptor slots with their seek rules.
 */
#include "filesystem/HK_Filesystem.hpp"
#include "filesystem/HK_Filesystem_Sys.hpp"

#include "core/common/ExpandingString.hpp"
#include "storage/StorageManager.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Producers with known contents: one line per report, a storage mirror and
// a flash image of counting bytes.
class FakeProducers : public HK_Filesystem_Sys::Producers {
public:
    // Turns both CAN reports on or off. While it is false can_log and can0_stats return false,
    // which a reader sees as ENOENT on open.
    bool has_can = false;
    // The vector is built in full because braces around the size would make a vector holding that
    // one value.
    std::vector<uint8_t> storage_bytes = std::vector<uint8_t>(HK_Filesystem_Sys::STORAGE_SIZE);
    std::vector<uint8_t> flash_bytes = std::vector<uint8_t>(HK_Filesystem_Sys::FLASH_SIZE);

    FakeProducers()
    {
        // Neighbouring bytes differ and few are zero (index 85 is one, as 85 * 3 + 1 wraps to 0),
        // so a blanked area stands out from copied contents.
        for (size_t i = 0; i < storage_bytes.size(); i++) {
            storage_bytes[i] = uint8_t(i * 3 + 1);
        }
        // Mixing in the higher index byte makes one 256-byte page differ from the next, so a read
        // from the wrong page shows: index 0x0023 holds 0x23, index 0x0123 holds 0x22.
        for (size_t i = 0; i < flash_bytes.size(); i++) {
            flash_bytes[i] = uint8_t(i ^ (i >> 8));
        }
    }
    void thread_info(ExpandingString &s) override { s.printf("ThreadsV2\n"); }
    void task_info(ExpandingString &s) override { s.printf("TasksV2\n"); }
    void dma_info(ExpandingString &s) override { s.printf("DMAV1\n"); }
    void mem_info(ExpandingString &s) override { s.printf("MemInfoV1\n"); }
    void uart_info(ExpandingString &s) override { s.printf("UARTV1\n"); }
    void timer_info(ExpandingString &s) override { s.printf("TIMERV1\n"); }
    bool can_log(ExpandingString &s) override
    {
        if (has_can) {
            s.printf("can log\n");
        }
        return has_can;
    }
    bool can0_stats(ExpandingString &s) override
    {
        if (has_can) {
            s.printf("tx_requests: 0\n");
        }
        return has_can;
    }
    // Lends a pointer into the vector instead of a copy, so storage_bytes must not be resized
    // while a file may still read from it.
    bool storage(const uint8_t *&ptr, uint32_t &size) override
    {
        ptr = storage_bytes.data();
        size = uint32_t(storage_bytes.size());
        return true;
    }
    const uint8_t *flash() override { return flash_bytes.data(); }
};

// Ties the fake's lifetime to one test. The backend holds only a pointer to producers, so TearDown
// clears it before the member is destroyed, and a fresh fake starts each test with has_can false.
class SysFixture : public ::testing::Test {
protected:
    void SetUp() override { HK_Filesystem::sys_backend().set_producers(&producers); }
    void TearDown() override { HK_Filesystem::sys_backend().set_producers(nullptr); }

    // Returns the whole contents with err 0, or an empty string with the errno of the failed open.
    // The close matters beyond tidiness, since each call would otherwise use up one of four slots.
    std::string read_all(const char *path, int &err)
    {
        err = 0;
        const int fd = HK::FS().open(path, O_RDONLY);
        if (fd < 0) {
            // Taken at once, before another call can overwrite errno.
            err = errno;
            return "";
        }
        std::string out;
        std::vector<char> buf(4000);
        int32_t n;
        while ((n = HK::FS().read(fd, buf.data(), uint32_t(buf.size()))) > 0) {
            out.append(buf.data(), size_t(n));
        }
        HK::FS().close(fd);
        return out;
    }

    FakeProducers producers;
};

} // namespace

TEST_F(SysFixture, ListingGivesTheTwelveNames)
{
    const std::vector<std::string> expect = {"threads.txt",    "tasks.txt",      "dma.txt",
                                             "memory.txt",     "uarts.txt",      "timers.txt",
                                             "can_log.txt",    "can0_stats.txt", "can1_stats.txt",
                                             "crash_dump.bin", "storage.bin",    "flash.bin"};
    // Both spellings of the top directory must list the same names. The vectors are compared
    // whole, so order and duplicates count too.
    for (const char *top : {"@SYS", "@SYS/"}) {
        auto *d = HK::FS().opendir(top);
        ASSERT_NE(d, nullptr) << top;
        std::vector<std::string> names;
        while (auto *e = HK::FS().readdir(d)) {
            names.push_back(e->d_name);
            EXPECT_EQ(e->d_type, HK_Filesystem_Backend::DT_REG);
        }
        EXPECT_EQ(HK::FS().closedir(d), 0);
        EXPECT_EQ(names, expect) << top;
    }
    errno = 0;
    EXPECT_EQ(HK::FS().opendir("@SYS/sub"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SysFixture, OpenAndStat)
{
    struct Case {
        const char *path;
        int err;            // of open
        const char *starts; // the first line when it opens
        off_t stat_size;    // -1: stat fails
    };
    // Being listed, having a size and being openable are separate things. The text files report a
    // fixed 100000 whatever their length, even those whose open gives ENOENT for want of a report,
    // while a name outside the listing fails in both calls. The fake overrides nothing for
    // can1_stats.txt or crash_dump.bin, so those two stay absent.
    const Case cases[] = {
        {"@SYS/threads.txt", 0, "ThreadsV2\n", 100000},
        {"@SYS/tasks.txt", 0, "TasksV2\n", 100000},
        {"@SYS/dma.txt", 0, "DMAV1\n", 100000},
        {"@SYS/memory.txt", 0, "MemInfoV1\n", 100000},
        {"@SYS/uarts.txt", 0, "UARTV1\n", 100000},
        {"@SYS/timers.txt", 0, "TIMERV1\n", 100000},
        {"@SYS/can_log.txt", ENOENT, "", 100000},
        {"@SYS/can0_stats.txt", ENOENT, "", 100000},
        {"@SYS/can1_stats.txt", ENOENT, "", 100000},
        {"@SYS/crash_dump.bin", ENOENT, "", 100000},
        {"@SYS/storage.bin", 0, "", 15360},
        {"@SYS/persistent.parm", ENOENT, "", -1},
        {"@SYS/Threads.txt", ENOENT, "", -1},
    };
    for (const Case &c : cases) {
        int err;
        const std::string got = read_all(c.path, err);
        EXPECT_EQ(err, c.err) << c.path;
        // For rows with an empty start this compares nothing with nothing, so there only err and
        // the stat result decide.
        EXPECT_EQ(got.substr(0, strlen(c.starts)), c.starts) << c.path;
        struct stat st;
        const int r = HK::FS().stat(c.path, &st);
        if (c.stat_size < 0) {
            EXPECT_EQ(r, -1) << c.path;
            EXPECT_EQ(errno, ENOENT);
        } else {
            EXPECT_EQ(r, 0) << c.path;
            EXPECT_EQ(st.st_size, c.stat_size) << c.path;
        }
    }
    // The same path failed in the table above, so whether a report exists is asked anew and not
    // remembered from an earlier open.
    producers.has_can = true;
    int err;
    EXPECT_EQ(read_all("@SYS/can0_stats.txt", err), "tx_requests: 0\n");
    struct stat st;
    EXPECT_EQ(HK::FS().stat("@SYS", &st), -1);
    EXPECT_EQ(errno, EINVAL);
    // A doubled slash is accepted, whereas the bare top directory just above has no stat.
    EXPECT_EQ(HK::FS().stat("@SYS//storage.bin", &st), 0);
    EXPECT_EQ(HK::FS().open("@SYS/threads.txt", O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);
}

// The packet-signing keys never leave the board through these files.
TEST_F(SysFixture, StorageAndFlashLeaveTheKeysOut)
{
    int err;
    const std::string storage = read_all("@SYS/storage.bin", err);
    ASSERT_EQ(storage.size(), 15360u);
    // Without a key area in the layout the loop would pass while proving nothing about blanking,
    // so at least one byte must fall inside one.
    bool any_key_area = false;
    for (size_t i = 0; i < storage.size(); i++) {
        bool in_keys = false;
        for (const auto &area : StorageManager::layout) {
            // The range is half open: an area at offset 100 with length 20 covers 100 to 119, and
            // 120 must again show the stored byte.
            if (area.type == StorageManager::StorageKeys && i >= area.offset &&
                i < size_t(area.offset) + area.length) {
                in_keys = true;
            }
        }
        any_key_area |= in_keys;
        ASSERT_EQ(uint8_t(storage[i]), in_keys ? 0 : producers.storage_bytes[i]) << i;
    }
    EXPECT_TRUE(any_key_area);

    const std::string flash = read_all("@SYS/flash.bin", err);
    ASSERT_EQ(flash.size(), 1048576u);
    for (size_t i = 0; i < flash.size(); i++) {
        // These 32768 bytes must read as 0xFF whatever the image holds; at 0x4000 the fake has
        // 0x40. read_all asks for 4000 bytes at a time, so the edge at 16384 falls 384 bytes into
        // the fifth read and the blanking has to work in the middle of a piece.
        const bool storage_sector = i >= 0x4000 && i < 0xC000;
        ASSERT_EQ(uint8_t(flash[i]), storage_sector ? 0xFF : producers.flash_bytes[i]) << i;
    }
}

TEST_F(SysFixture, SlotsAndSeeks)
{
    int fds[4];
    for (int &fd : fds) {
        fd = HK::FS().open("@SYS/threads.txt", O_RDONLY);
        ASSERT_GE(fd, 768);
    }
    errno = 0;
    // A different name is refused as well, so the slots are shared between the files and not
    // counted per file.
    EXPECT_EQ(HK::FS().open("@SYS/tasks.txt", O_RDONLY), -1);
    EXPECT_EQ(errno, ENFILE);
    struct Seek {
        int32_t offset;
        int whence;
        int32_t expect;
    };
    // The text is "ThreadsV2\n", 10 bytes long. Position 3 plus 2 gives 5, and stepping back 9
    // from there passes the start and lands on the end, 10, as does an offset of 100. Unlike under
    // "@ROMFS", SEEK_END is refused.
    const Seek seeks[] = {{3, SEEK_SET, 3},   {2, SEEK_CUR, 5},   {0, SEEK_END, -1},
                          {-1, SEEK_SET, -1}, {-9, SEEK_CUR, 10}, {100, SEEK_SET, 10}};
    for (const Seek &s : seeks) {
        EXPECT_EQ(HK::FS().lseek(fds[0], s.offset, s.whence), s.expect) << s.offset;
    }
    for (int fd : fds) {
        EXPECT_EQ(HK::FS().close(fd), 0);
    }
    EXPECT_EQ(HK::FS().close(fds[1]), -1);
    EXPECT_EQ(errno, EBADF);
}

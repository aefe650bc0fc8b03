// The SD back end when the card misbehaves or a caller asks too much:
// writes that hit a card error or a pulled card, files open while someone
// deletes, renames or empties them, and seeks far past the end. After each
// the image must pass fsck.fat.
#include "FilesystemFixture.hpp"
#include "tests/support/HostTools.hpp"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

using fs_test::FilesystemFixture;

namespace {

std::string pattern(size_t n, char seed)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += char(seed + i % 23);
    }
    return s;
}

class CardFaults : public FilesystemFixture {
protected:
    // Unmounts and runs fsck.fat -n over the image.
    void expect_clean(const char *what)
    {
        HK::FS().unmount();
        std::string out;
        bool skipped;
        const int rc = host_tools::fsck(image, out, skipped);
        if (skipped) {
            GTEST_LOG_(INFO) << "fsck.fat not installed: image check skipped";
            return;
        }
        EXPECT_EQ(rc, 0) << what << "\n" << out;
    }
    int64_t size_of(const char *path)
    {
        struct stat st;
        return HK::FS().stat(path, &st) == 0 ? int64_t(st.st_size) : -1;
    }
};

// 500 bytes written and acknowledged, then a write of 100 that hits a card
// error (one block refused all five tries) or a pulled card. A file whose
// data was on the card (fsync) gets the 100 bytes at 500..599, at once or
// after the card is back; a file whose 500 bytes were only buffered has
// lost them with the remount, and says so on every later call.
TEST_F(CardFaults, AWriteThatHitsACardErrorLandsWhereExpectedOrFails)
{
    enum Fault { BLOCK_ERROR, CARD_PULLED };
    struct Case {
        const char *what;
        Fault fault;
        bool synced;
        int32_t second_write; // result of the write of 100
        const char *on_card;  // "first" (500), "both" (600), "first+tail", "" (empty)
    };
    const Case cases[] = {
        {"block error after fsync", BLOCK_ERROR, true, 100, "both"},
        {"block error, data buffered", BLOCK_ERROR, false, -1, ""},
        {"card pulled after fsync", CARD_PULLED, true, -1, "first+tail"},
        {"card pulled, data buffered", CARD_PULLED, false, -1, ""},
    };
    const std::string first = pattern(500, 'a');
    const std::string second = pattern(100, 'A');
    for (const Case &c : cases) {
        ASSERT_TRUE(mount()) << c.what;
        const int fd = HK::FS().open("/HKV/a.bin", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(HK::FS().write(fd, first.data(), 500), 500) << c.what;
        if (c.synced) {
            ASSERT_EQ(HK::FS().fsync(fd), 0) << c.what;
        }
        if (c.fault == BLOCK_ERROR) {
            card.fail_next_writes(5);
        } else {
            card.set_inserted(false);
        }
        errno = 0;
        EXPECT_EQ(HK::FS().write(fd, second.data(), 100), c.second_write) << c.what;
        if (c.second_write < 0) {
            EXPECT_EQ(errno, EIO) << c.what;
        }
        card.fail_next_writes(0);
        if (c.fault == CARD_PULLED) {
            card.set_inserted(true);
        }
        if (c.synced) {
            const int32_t expect_pos = c.second_write > 0 ? 600 : 500;
            EXPECT_EQ(HK::FS().lseek(fd, 0, SEEK_CUR), expect_pos) << c.what;
            if (c.second_write < 0) {
                EXPECT_EQ(HK::FS().write(fd, "tail", 4), 4) << c.what;
            }
            errno = 0;
            EXPECT_EQ(HK::FS().close(fd), 0) << c.what << " errno " << errno;
        } else {
            // Every call says the data is gone; close frees the slot.
            errno = 0;
            EXPECT_EQ(HK::FS().write(fd, second.data(), 100), -1) << c.what;
            EXPECT_EQ(errno, EIO) << c.what;
            errno = 0;
            EXPECT_EQ(HK::FS().lseek(fd, 0, SEEK_CUR), -1) << c.what;
            EXPECT_EQ(errno, EIO) << c.what;
            errno = 0;
            EXPECT_EQ(HK::FS().close(fd), -1) << c.what;
            EXPECT_EQ(errno, EIO) << c.what;
            EXPECT_EQ(HK::FS().close(fd), -1) << c.what << ": the slot was freed";
            EXPECT_EQ(errno, EBADF) << c.what;
        }
        const std::string want = std::string(c.on_card) == "both"         ? first + second
                                 : std::string(c.on_card) == "first+tail" ? first + "tail"
                                                                          : std::string();
        EXPECT_EQ(get("/HKV/a.bin"), want) << c.what;
        expect_clean(c.what);
    }
}

// A remount reopens the files whose data is on the card at their
// positions and reports the files that lost buffered data.
TEST_F(CardFaults, ARemountKeepsFilesInStepAndReportsTheOthers)
{
    ASSERT_TRUE(mount());
    const std::string data = pattern(3000, 'k');
    ASSERT_TRUE(put("/HKV/read.txt", data));
    const int reader = HK::FS().open("/HKV/read.txt", O_RDONLY);
    const int synced = HK::FS().open("/HKV/synced.bin", O_WRONLY | O_CREAT | O_TRUNC);
    const int buffered = HK::FS().open("/HKV/buffered.bin", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(synced, 0);
    ASSERT_GE(buffered, 0);
    char buf[1000];
    ASSERT_EQ(HK::FS().read(reader, buf, 1000), 1000);
    ASSERT_EQ(HK::FS().write(synced, data.data(), 700), 700);
    ASSERT_EQ(HK::FS().fsync(synced), 0);
    ASSERT_EQ(HK::FS().write(buffered, data.data(), 300), 300);

    card.set_inserted(false);
    EXPECT_EQ(HK::FS().read(reader, buf, 10), 10); // still in its buffer... or the card
    card.set_inserted(true);
    struct stat st;
    ASSERT_EQ(HK::FS().stat("/HKV", &st), 0); // remounts

    ASSERT_EQ(HK::FS().read(reader, buf, 500), 500);
    EXPECT_EQ(std::string(buf, 500), data.substr(1010, 500));
    EXPECT_EQ(HK::FS().lseek(synced, 0, SEEK_CUR), 700);
    EXPECT_EQ(HK::FS().write(synced, "end", 3), 3);
    errno = 0;
    EXPECT_EQ(HK::FS().write(buffered, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(HK::FS().close(buffered), -1);
    EXPECT_EQ(HK::FS().close(synced), 0);
    EXPECT_EQ(HK::FS().close(reader), 0);
    EXPECT_EQ(get("/HKV/synced.bin"), data.substr(0, 700) + "end");
    EXPECT_EQ(get("/HKV/buffered.bin"), "");
    expect_clean("after the remount");
}

// A path that is open in any slot, for reading or writing, cannot be
// unlinked, renamed or opened with truncation, by any spelling of its
// name; once closed it can. The card stays consistent.
TEST_F(CardFaults, OpenFilesCannotBeDeletedRenamedOrTruncated)
{
    ASSERT_TRUE(mount());
    const std::string data = pattern(3000, 'q');
    struct Case {
        const char *what;
        int open_flags;
        const char *other_name;
    };
    const Case cases[] = {
        {"open for writing", O_WRONLY | O_CREAT, "/HKV/a.bin"},
        {"open for reading", O_RDONLY, "/HKV/a.bin"},
        {"another case", O_RDWR, "/hkv/A.BIN"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(put("/HKV/a.bin", data.substr(0, 500))) << c.what;
        const int fd = HK::FS().open("/HKV/a.bin", c.open_flags);
        ASSERT_GE(fd, 0) << c.what;
        if (c.open_flags != O_RDONLY) {
            ASSERT_EQ(HK::FS().lseek(fd, 0, SEEK_END), 500) << c.what;
            ASSERT_EQ(HK::FS().write(fd, data.data() + 500, 2500), 2500) << c.what;
        }
        errno = 0;
        EXPECT_EQ(HK::FS().unlink(c.other_name), -1) << c.what;
        EXPECT_EQ(errno, EBUSY) << c.what;
        errno = 0;
        EXPECT_EQ(HK::FS().rename(c.other_name, "/HKV/b.bin"), -1) << c.what;
        EXPECT_EQ(errno, EBUSY) << c.what;
        errno = 0;
        EXPECT_EQ(HK::FS().open(c.other_name, O_WRONLY | O_CREAT | O_TRUNC), -1) << c.what;
        EXPECT_EQ(errno, EBUSY) << c.what;
        // A new file made meanwhile must survive the close of the old one.
        ASSERT_TRUE(put("/HKV/c.bin", "c")) << c.what;
        EXPECT_EQ(HK::FS().close(fd), 0) << c.what;
        EXPECT_EQ(get("/HKV/a.bin"), c.open_flags != O_RDONLY ? data : data.substr(0, 500))
            << c.what;
        EXPECT_EQ(get("/HKV/c.bin"), "c") << c.what;
        ASSERT_EQ(HK::FS().unlink("/HKV/c.bin"), 0) << c.what;
    }
    EXPECT_EQ(HK::FS().rename("/HKV/a.bin", "/HKV/b.bin"), 0);
    EXPECT_EQ(get("/HKV/b.bin"), data);
    EXPECT_EQ(HK::FS().unlink("/HKV/b.bin"), 0);
    expect_clean("after the refusals");
}

// Seeking past the end grows a writable file with zeros, in steps that
// each hold the file-system semaphore briefly; a growth the card cannot
// hold is refused before anything is written, and positions beyond
// 2 GiB - 1 are refused rather than returned negative.
TEST_F(CardFaults, SeeksFarPastTheEnd)
{
    ASSERT_TRUE(mount());
    ASSERT_TRUE(put("/HKV/s.bin", "0123456789"));
    const int fd = HK::FS().open("/HKV/s.bin", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(HK::FS().lseek(fd, 4, SEEK_SET), 4);
    const int64_t free_before = HK::FS().disk_free("/");
    const uint32_t writes_before = card.blocks_written();
    struct Case {
        const char *what;
        int32_t offset;
        int whence;
        int err;
    };
    const Case cases[] = {
        {"more than the card holds", 0x7FFFFFFF, SEEK_SET, ENOSPC},
        // The file's one cluster (512 bytes) holds 502 more; past that it
        // needs every free cluster and one more.
        {"one byte more than the card's free space", int32_t(free_before) + 512 + 1, SEEK_SET,
         ENOSPC},
        {"end + 2^31 - 1", 0x7FFFFFFF, SEEK_END, EOVERFLOW},
        {"position + 2^31 - 1", 0x7FFFFFFF, SEEK_CUR, EOVERFLOW},
        {"before the start", -5, SEEK_CUR, EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(HK::FS().lseek(fd, c.offset, c.whence), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(HK::FS().lseek(fd, 0, SEEK_CUR), 4) << c.what;
    }
    EXPECT_EQ(card.blocks_written(), writes_before) << "refusals write nothing";
    EXPECT_EQ(HK::FS().disk_free("/"), free_before);
    EXPECT_EQ(size_of("/HKV/s.bin"), 10);

    // 1 MiB of growth is 2048 sectors of zeros; no hold of the semaphore
    // does more than one step of 32 KiB: 64 data sectors and the FAT
    // sectors of 64 clusters (at most two, each written to both FATs),
    // with room for the FS information sector.
    const int32_t target = 10 + 1024 * 1024;
    services.most_writes_in_a_hold = 0;
    const uint32_t holds_before = services.holds;
    EXPECT_EQ(HK::FS().lseek(fd, target, SEEK_SET), target);
    EXPECT_GE(card.blocks_written() - writes_before, 2048u);
    EXPECT_LE(services.most_writes_in_a_hold, 64u + 2 * 2 + 2);
    EXPECT_GE(services.holds - holds_before,
              uint32_t(1024 * 1024 / HK_Filesystem_FATFS::GROW_STEP_BYTES));
    EXPECT_EQ(HK::FS().write(fd, "!", 1), 1);
    EXPECT_EQ(HK::FS().close(fd), 0);
    EXPECT_EQ(size_of("/HKV/s.bin"), int64_t(target) + 1);
    const std::string got = get("/HKV/s.bin");
    ASSERT_EQ(got.size(), size_t(target) + 1);
    EXPECT_EQ(got.substr(0, 10), "0123456789");
    EXPECT_EQ(got.find_first_not_of('\0', 10), size_t(target));
    expect_clean("after the growth");
}

// A file written elsewhere may be larger than 2 GiB - 1 (FAT allows 4 GiB
// - 1); stat and seeks to its end are refused rather than reported with a
// negative size or position. The size field of the file's directory entry
// is patched in the image to 0x90000000.
TEST_F(CardFaults, SizesBeyondTwoGibibytesAreRefusedNotNegative)
{
    ASSERT_TRUE(mount());
    ASSERT_TRUE(put("/BIG.BIN", "big"));
    HK::FS().unmount();
    {
        std::fstream img(image, std::ios::in | std::ios::out | std::ios::binary);
        // The root directory follows the two FATs, within the first 4 MiB.
        std::string bytes(4 << 20, '\0');
        img.read(&bytes[0], std::streamsize(bytes.size()));
        const size_t at = bytes.find("BIG     BIN");
        ASSERT_NE(at, std::string::npos);
        const char size[4] = {0, 0, 0, char(0x90)};
        img.seekp(std::streamoff(at + 28));
        img.write(size, 4);
    }
    ASSERT_TRUE(mount());
    struct stat st;
    errno = 0;
    EXPECT_EQ(HK::FS().stat("/BIG.BIN", &st), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    const int fd = HK::FS().open("/BIG.BIN", O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(HK::FS().lseek(fd, 0, SEEK_END), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_EQ(HK::FS().lseek(fd, 0x7FFFFFFF, SEEK_SET), 0x7FFFFFFF);
    EXPECT_EQ(HK::FS().close(fd), 0);
}

} // namespace

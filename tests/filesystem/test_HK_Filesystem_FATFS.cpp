/*
 * Exercises the SD card file system through HK::FS(), with the card and the board services
 * replaced by the fixture's controllable objects. A test sets a condition on `card` or `services`,
 * such as a pulled card, refused block writes or an armed vehicle, then makes calls and checks the
 * result, errno and any console or status text. File access on the card needs mount() first, and
 * put() and get() write and read back whole files as shortcuts. Later tests check recovery after
 * the card returns, formatting through a queued job, and the card image with host tools. Because
 * errno keeps its old value until something sets it, many checks zero it just before the call.
 */
#include "FilesystemFixture.hpp"
#include "tests/support/HostTools.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

using fs_test::FilesystemFixture;

// Runs two mounts in one test, so the text is cleared before mounting and the card is unmounted
// after the checks. Without the clear, the second exact comparison would also see the first
// message.
TEST_F(FilesystemFixture, MountPrintsTheSlowdownAndMakesHKV)
{
    struct Case {
        uint8_t slowdown;
        const char *message;
    };
    const Case cases[] = {
        {0, "Successfully mounted SDCard (slowdown=0)\n"},
        {2, "Successfully mounted SDCard (slowdown=2)\n"},
    };
    for (const Case &c : cases) {
        services.slowdown = c.slowdown;
        services.console_text.clear();
        ASSERT_TRUE(mount());
        EXPECT_EQ(services.console_text, c.message);
        struct stat st;
        ASSERT_EQ(HK::FS().stat("/HKV", &st), 0);
        // 0xF000 keeps only the file type bits of the mode, and 0x4000 among them means a
        // directory, so permission bits cannot affect the check.
        EXPECT_EQ(st.st_mode & 0xF000, 0x4000);
        EXPECT_EQ(card.commands_too_fast(), 0u); // brought up at 400 kHz or less
        HK::FS().unmount();
    }
}

TEST_F(FilesystemFixture, MountFailures)
{
    // A missing SPI device is reported on the console, while a device with no card in it fails
    // silently. The text is cleared between the two so that the empty string proves the silence.
    services.has_device = false;
    EXPECT_FALSE(mount());
    EXPECT_EQ(services.console_text, "No sdcard SPI device found\n");
    services.has_device = true;
    services.console_text.clear();
    card.set_inserted(false);
    EXPECT_FALSE(mount());
    EXPECT_EQ(services.console_text, "");
    errno = 0;
    EXPECT_EQ(HK::FS().open("/x.txt", O_RDONLY), -1);
    EXPECT_NE(errno, 0);
    // The earlier failures must not stick: once the card is in, the same mount call has to
    // succeed.
    card.set_inserted(true);
    EXPECT_TRUE(mount());
}

// Every refusal says why: bad descriptors, a full table, a back end's
// descriptor out of range, empty writes.
TEST_F(FilesystemFixture, DescriptorsAndTheirErrors)
{
    ASSERT_TRUE(mount());
    struct Case {
        int fd;
    };
    // No file is open yet, so even 15, which is a valid slot number, must be refused. 256 + 3 and
    // 768 + 3 both leave 3 in their low byte, so they catch a descriptor being cut down to 8 bits
    // and taken for a slot.
    const Case cases[] = {{-1}, {-256}, {-100000}, {0},       {2},
                          {15}, {1536}, {100000},  {256 + 3}, {768 + 3}};
    for (const Case &c : cases) {
        char b;
        errno = 0;
        EXPECT_EQ(HK::FS().close(c.fd), -1) << c.fd;
        EXPECT_EQ(errno, EBADF) << c.fd;
        errno = 0;
        EXPECT_EQ(HK::FS().read(c.fd, &b, 1), -1) << c.fd;
        EXPECT_EQ(errno, EBADF) << c.fd;
        errno = 0;
        EXPECT_EQ(HK::FS().write(c.fd, &b, 1), -1) << c.fd;
        // Either errno passes for write, whereas close, read and lseek are held to EBADF.
        EXPECT_TRUE(errno == EBADF || errno == EROFS) << c.fd;
        errno = 0;
        EXPECT_EQ(HK::FS().lseek(c.fd, 0, SEEK_SET), -1) << c.fd;
        EXPECT_EQ(errno, EBADF) << c.fd;
    }

    // Slots 3 to 15: thirteen files, then ENFILE.
    std::vector<int> fds;
    for (int i = 0; i < 13; i++) {
        const int fd = HK::FS().open(("/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT);
        // Slots are handed out in ascending order from 3, so i = 12 gets descriptor 15, the last
        // one. The exact match also shows that nothing was left open before the loop.
        ASSERT_EQ(fd, 3 + i);
        fds.push_back(fd);
    }
    errno = 0;
    EXPECT_EQ(HK::FS().open("/one_more", O_WRONLY | O_CREAT), -1);
    EXPECT_EQ(errno, ENFILE);
    for (int fd : fds) {
        EXPECT_EQ(HK::FS().close(fd), 0);
    }

    const int fd = HK::FS().open("/z", O_RDWR | O_CREAT);
    ASSERT_GE(fd, 0);
    char buf[4] = {'q', 'q', 'q', 'q'};
    // Zero lengths are treated differently by the two calls: a read of 0 bytes succeeds with 0 and
    // leaves the buffer alone, but a write of 0 bytes fails with EIO. Callers must not pass an
    // empty write and expect success.
    EXPECT_EQ(HK::FS().read(fd, buf, 0), 0);
    EXPECT_EQ(buf[0], 'q'); // untouched
    errno = 0;
    EXPECT_EQ(HK::FS().write(fd, buf, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(HK::FS().close(fd), 0);
}

namespace {

// A back end that hands out a descriptor the table cannot hold.
class WideBackend : public HK_Filesystem_Backend {
public:
    // Holds the last descriptor passed to close(); -1 means close() has not been called.
    int closed = -1;
    int open(const char *, int, bool) override { return 300; }
    int close(int fd) override
    {
        closed = fd;
        return 0;
    }
    int32_t read(int, void *, uint32_t) override { return 0; }
    int32_t lseek(int, int32_t, int) override { return 0; }
    int stat(const char *, struct stat *) override { return 0; }
};

} // namespace

// Covers what happens to a file that the back end opened but the table cannot represent, and how
// the @PARAM/ prefix chooses a back end.
TEST_F(FilesystemFixture, BackendDescriptorTooLargeIsERange)
{
    WideBackend wide;
    HK::FS().install_backend(HK_Filesystem::PARAM, &wide);
    errno = 0;
    EXPECT_EQ(HK::FS().open("@PARAM/param.pck", O_RDONLY), -1);
    EXPECT_EQ(errno, ERANGE);
    // The refused descriptor is given back to the back end's close(), so the file it opened does
    // not leak.
    EXPECT_EQ(wide.closed, 300);
    // Without its slash the prefix does not count: a plain SD path.
    ASSERT_TRUE(mount());
    ASSERT_TRUE(put("@PARAMfile", "sd"));
    // Written without a leading slash and read with one, the name reaches the same file on the
    // card.
    EXPECT_EQ(get("/@PARAMfile"), "sd");
    // The back end is a local object, so it has to be uninstalled before it goes out of scope.
    // With none installed, the same path gives ENOENT.
    HK::FS().install_backend(HK_Filesystem::PARAM, nullptr);
    errno = 0;
    EXPECT_EQ(HK::FS().open("@PARAM/param.pck", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesystemFixture, OpenFlags)
{
    ASSERT_TRUE(mount());
    ASSERT_TRUE(put("/HKV/f.txt", "abc"));
    struct Case {
        int flags;
        const char *write;
        const char *expect;
    };
    // The order matters, because the file is carried from one case to the next: "abc" becomes
    // "Xbc" when X overwrites the first byte, then "XbcY" by appending, then "Z" after truncation.
    const Case cases[] = {
        {O_WRONLY | O_CREAT, "X", "Xbc"},       // create without truncate keeps the contents
        {O_WRONLY | O_APPEND, "Y", "XbcY"},     // append: the first write lands at the end
        {O_RDWR | O_CREAT | O_TRUNC, "Z", "Z"}, // create and truncate empties it
        {O_WRONLY | O_TRUNC, "W", "W"},         // truncate without create is ignored
    };
    for (const Case &c : cases) {
        const int fd = HK::FS().open("/HKV/f.txt", c.flags);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(HK::FS().write(fd, c.write, 1), 1);
        EXPECT_EQ(HK::FS().close(fd), 0);
        EXPECT_EQ(get("/HKV/f.txt"), c.expect) << c.flags;
    }
    errno = 0;
    EXPECT_EQ(HK::FS().open("/HKV/missing.txt", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // A path with a ".." component is refused with EINVAL, even though this one would still end up
    // on the card.
    EXPECT_EQ(HK::FS().open("/HKV/../escape.txt", O_WRONLY | O_CREAT), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FilesystemFixture, StatDirectoriesAndSeek)
{
    ASSERT_TRUE(mount());
    ASSERT_TRUE(put("/HKV/seek.bin", "0123456789"));
    struct stat st;
    ASSERT_EQ(HK::FS().stat("/HKV/seek.bin", &st), 0);
    EXPECT_EQ(st.st_size, 10);
    // 0x8000 marks a regular file. FAT stores no owner or Unix permissions, so 0777 and user 1000
    // are fixed answers, not values read from the card.
    EXPECT_EQ(st.st_mode, 0x8000 | 0777);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_mtime, 1797856496);                           // 2026-12-21 12:34:56 UTC
    // FAT keeps modification times in steps of two seconds. Both times used here fall on even
    // seconds (56 and 20), so they come back exactly.
    ASSERT_TRUE(HK::FS().set_mtime("/HKV/seek.bin", 1700000000)); // 2023-11-14 22:13:20
    ASSERT_EQ(HK::FS().stat("/HKV/seek.bin", &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);

    const int fd = HK::FS().open("/HKV/seek.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct Case {
        int32_t offset;
        int whence;
        int32_t expect;
    };
    // These seeks build on each other in a 10-byte file: 4, then 4 + 2 = 6, then 10 - 3 = 7.
    // Seeking to 100 stops at the end, 10, since a file open only for reading cannot grow, and 10
    // - 20 would be negative, so it is refused.
    const Case cases[] = {
        {4, SEEK_SET, 4},    {2, SEEK_CUR, 6},    {-3, SEEK_END, 7},
        {100, SEEK_SET, 10}, {-20, SEEK_CUR, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK::FS().lseek(fd, c.offset, c.whence), c.expect) << c.offset;
    }
    HK::FS().close(fd);

    auto *d = HK::FS().opendir("/HKV");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (auto *e = HK::FS().readdir(d)) {
        names.push_back(e->d_name);
    }
    // readdir() returns null both at the end and on failure; errno being 0 is what marks a normal
    // end.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(HK::FS().closedir(d), 0);
    // The exact match also shows that "." and ".." are not listed.
    EXPECT_EQ(names, std::vector<std::string>{"seek.bin"});
    EXPECT_EQ(HK::FS().readdir(nullptr), nullptr);
    EXPECT_EQ(HK::FS().closedir(nullptr), -1);
    EXPECT_EQ(HK::FS().opendir("/nothere"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    EXPECT_GT(HK::FS().disk_space("/"), HK::FS().disk_free("/"));
    EXPECT_GT(HK::FS().disk_free("/"), 60 * 1024 * 1024);

    // Starts at 1 so that the 0 expected for an empty file can only come from crc32() storing its
    // result.
    uint32_t crc = 1;
    ASSERT_TRUE(put("/empty", ""));
    EXPECT_TRUE(HK::FS().crc32("/empty", crc));
    EXPECT_EQ(crc, 0u);
    EXPECT_FALSE(HK::FS().crc32("/none", crc));
}

// "/" needs no card unless a remount is owed.
TEST_F(FilesystemFixture, StatOfTheRootWithoutACard)
{
    card.set_inserted(false);
    struct stat st;
    EXPECT_EQ(HK::FS().stat("/", &st), 0);
    // Only the directory type is set here, with no permission bits.
    EXPECT_EQ(st.st_mode, 0x4000);
    // A failed write remounts, fails, and leaves the remount owed.
    card.set_inserted(true);
    ASSERT_TRUE(mount());
    const int fd = HK::FS().open("/w.bin", O_WRONLY | O_CREAT);
    ASSERT_GE(fd, 0);
    card.set_inserted(false);
    // Four 512-byte sectors, enough that the write has to reach the card during the call instead
    // of staying in a buffer.
    std::string big(2048, 'x');
    EXPECT_EQ(HK::FS().write(fd, big.data(), uint32_t(big.size())), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(services.delays, std::vector<uint16_t>{100});
    errno = 0;
    // The same call succeeded without a card at the start of the test; what differs now is the
    // remount owed by the failed write.
    EXPECT_EQ(HK::FS().stat("/", &st), -1);
    EXPECT_EQ(errno, EIO);
    HK::FS().close(fd);
}

// Pulling the card and putting it back: the next call remounts and every
// open file carries on from where it was.
TEST_F(FilesystemFixture, PullAndReinsertReopensAtOldPositions)
{
    ASSERT_TRUE(mount());
    std::string data;
    // The pattern repeats every 26 bytes and 1000 is not a multiple of 26. Byte 1000 is therefore
    // 'm' (1000 % 26 = 12), and a reader wrongly restarted at 0 would return 'a' and be caught.
    for (int i = 0; i < 3000; i++) {
        data += char('a' + i % 26);
    }
    ASSERT_TRUE(put("/HKV/read.txt", data));
    const int reader = HK::FS().open("/HKV/read.txt", O_RDONLY);
    const int writer = HK::FS().open("/HKV/log.bin", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    char buf[1500];
    ASSERT_EQ(HK::FS().read(reader, buf, 1000), 1000);
    ASSERT_EQ(HK::FS().write(writer, data.data(), 1024), 1024);
    // Puts the first 1024 bytes on the card before it is pulled, which is what lets the writer be
    // reopened without losing data.
    ASSERT_EQ(HK::FS().fsync(writer), 0);

    card.set_inserted(false);
    EXPECT_EQ(HK::FS().write(writer, data.data(), 1024), -1); // the card is gone
    EXPECT_EQ(errno, EIO);
    card.set_inserted(true);

    // This read triggers the remount, then continues from the reader's old position of 1000,
    // ending at 1500.
    ASSERT_EQ(HK::FS().read(reader, buf, 500), 500);
    EXPECT_EQ(std::string(buf, 500), data.substr(1000, 500));
    EXPECT_EQ(HK::FS().lseek(reader, 0, SEEK_CUR), 1500);
    // The test leaves open whether the failed write moved the position, requiring only that the
    // synced 1024 bytes are kept. The size and tail checks are therefore relative to wpos: if it
    // is 1024, the log ends up 1028 bytes long.
    const int32_t wpos = HK::FS().lseek(writer, 0, SEEK_CUR);
    EXPECT_GE(wpos, 1024);
    ASSERT_EQ(HK::FS().write(writer, "tail", 4), 4);
    EXPECT_EQ(HK::FS().close(writer), 0);
    EXPECT_EQ(HK::FS().close(reader), 0);
    const std::string log = get("/HKV/log.bin");
    ASSERT_EQ(log.size(), size_t(wpos) + 4);
    EXPECT_EQ(log.substr(0, 1024), data.substr(0, 1024));
    EXPECT_EQ(log.substr(size_t(wpos)), "tail");
}

// Block writes the card refuses are retried; only persistent refusal
// reaches the caller.
TEST_F(FilesystemFixture, BlockWriteErrors)
{
    ASSERT_TRUE(mount());
    card.fail_next_writes(4); // fewer than the five tries of a block
    ASSERT_TRUE(put("/HKV/retry.txt", "kept"));
    EXPECT_EQ(get("/HKV/retry.txt"), "kept");
    // Far more refusals than the five tries of a block, so retrying cannot help. Creating a file
    // has to write to the card, so the error already shows in open().
    card.fail_next_writes(1000);
    const int fd = HK::FS().open("/HKV/x.txt", O_WRONLY | O_CREAT);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO);
    // Cancels the refusals still pending so that they do not hit later writes.
    card.fail_next_writes(0);
}

TEST_F(FilesystemFixture, ArmedMainThreadIsRefused)
{
    ASSERT_TRUE(mount());
    ASSERT_TRUE(put("/a.txt", "a"));
    services.armed = true;
    services.main_thread = true;
    struct stat st;
    errno = 0;
    EXPECT_EQ(HK::FS().open("/a.txt", O_RDONLY), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(HK::FS().stat("/a.txt", &st), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(HK::FS().opendir("/"), nullptr);
    EXPECT_FALSE(HK::FS().retry_mount());
    EXPECT_FALSE(HK::FS().format());
    // `armed` stays true, so this shows that the refusal needs both conditions, armed and on the
    // main thread.
    services.main_thread = false; // the logger thread may still write
    EXPECT_EQ(get("/a.txt"), "a");
}

TEST_F(FilesystemFixture, FormatEmptiesTheCardAndReports)
{
    ASSERT_TRUE(mount());
    ASSERT_TRUE(put("/HKV/old.txt", "old"));
    ASSERT_TRUE(HK::FS().format());
    // A second request while one is pending also returns true but queues nothing more, hence the
    // single entry in io_procs.
    ASSERT_TRUE(HK::FS().format());
    EXPECT_EQ(services.io_procs.size(), 1u);
    EXPECT_EQ(HK::FS().get_format_status(), HK_Filesystem_Backend::FormatStatus::PENDING);
    // format() only queues the work; the status stays PENDING until the queued job runs here.
    services.run_io();
    EXPECT_EQ(HK::FS().get_format_status(), HK_Filesystem_Backend::FormatStatus::SUCCESS);
    EXPECT_EQ(services.texts, (std::vector<std::string>{"Formatting SDCard", "Format: OK"}));
    EXPECT_EQ(get("/HKV/old.txt"), "<missing>");
    struct stat st;
    EXPECT_EQ(HK::FS().stat("/HKV", &st), 0); // made again by the remount

    // No work buffer: the format fails and says so instead of hanging.
    services.texts.clear();
    services.dma_fails = true;
    ASSERT_TRUE(HK::FS().format());
    services.run_io();
    EXPECT_EQ(HK::FS().get_format_status(), HK_Filesystem_Backend::FormatStatus::FAILURE);
    // 17 is the FatFs result for not enough memory, the same code that ErrorNames expects to map
    // to ENOMEM.
    EXPECT_EQ(services.texts,
              (std::vector<std::string>{"Formatting SDCard", "Format: Failed (17)"}));
}

// What the firmware leaves on the card is a clean FAT32 volume whose files
// copy out byte for byte.
TEST_F(FilesystemFixture, CardImageIsCleanAndCopiesOut)
{
    ASSERT_TRUE(mount());
    ASSERT_EQ(HK::FS().mkdir("/HKV/LOGS"), 0);
    std::string log;
    // Since 7 is odd, the low byte of i * 7 takes all 256 values before repeating, so zeros and
    // line endings are covered. 20000 bytes are 39 full sectors and 32 bytes over, which tests a
    // partly filled last sector as well.
    for (int i = 0; i < 20000; i++) {
        log += char(i * 7);
    }
    ASSERT_TRUE(put("/HKV/LOGS/00000001.BIN", log));
    ASSERT_TRUE(put("/HKV/LOGS/LASTLOG.TXT", "1\r\n"));
    // Unmounts first, so that the host tools examine the image after the file system has let go of
    // it.
    HK::FS().unmount();

    std::string out;
    bool skipped;
    const int rc = host_tools::fsck(image, out, skipped);
    if (skipped) {
        GTEST_SKIP() << "fsck.fat not installed: image check skipped";
    }
    EXPECT_EQ(rc, 0) << out;
    const std::string mcopy = host_tools::mtools("mcopy");
    if (mcopy.empty()) {
        GTEST_SKIP() << "mtools not installed: copy-out check skipped";
    }
    const std::string copy = image + ".bin";
    // In mtools, "::" stands for the image given with -i. The copy therefore reads the volume
    // independently of the code under test.
    ASSERT_EQ(host_tools::run(
                  mcopy + " -n -i '" + image + "' ::/HKV/LOGS/00000001.BIN '" + copy + "'", out),
              0)
        << out;
    std::ifstream in(copy, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, log);
    unlink(copy.c_str());
}

TEST(HK_Filesystem, ErrorNames)
{
    struct Case {
        int e;
        const char *name;
    };
    // 15 and 35 are positive numbers without a name; they, 0 and -1 must give a null pointer,
    // which callers have to check before printing.
    const Case cases[] = {{1, "EPERM"},   {2, "ENOENT"},  {9, "EBADF"},  {15, nullptr},
                          {23, "ENFILE"}, {34, "ERANGE"}, {35, nullptr}, {77, "EBADMSG"},
                          {0, nullptr},   {-1, nullptr}};
    for (const Case &c : cases) {
        const char *got = HK_Filesystem::strerror(c.e);
        if (c.name == nullptr) {
            EXPECT_EQ(got, nullptr) << c.e;
        } else {
            EXPECT_STREQ(got, c.name) << c.e;
        }
    }
    struct Map {
        int fresult;
        int e;
    };
    // Several FatFs codes can share one errno: 4 (no file) and 5 (no path) both become ENOENT. 19
    // is the highest code FatFs defines, so 20 and 200 check the fallback, 77, which is named
    // EBADMSG above.
    const Map maps[] = {{0, 0},       {1, EIO},     {2, EPERM},  {4, ENOENT},
                        {5, ENOENT},  {10, EROFS},  {13, ENXIO}, {17, ENOMEM},
                        {18, EMFILE}, {19, EINVAL}, {20, 77},    {200, 77}};
    for (const Map &m : maps) {
        EXPECT_EQ(HK_Filesystem_FATFS::fresult_to_errno(m.fresult), m.e) << m.fresult;
    }
}

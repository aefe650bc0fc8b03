// The file back end on the real SD path: HK::FS() over the FAT layer and
// the simulator's card model on an image file. After a disarmed log the
// image is checked with fsck.fat, the log copied out with mcopy and read
// by the independent reader of tools/.

#include "tests/core/logger/LoggerFakes.hpp"
#include "tests/filesystem/FilesystemFixture.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"
#include "tests/platform/mavlink/HK_MAVLinkTestIO.hpp"

#include <sys/stat.h>

namespace {
// The logger's services with the file calls going to HK::FS().
class CardLoggerServices : public FakeLoggerServices {
public:
    int open(const char *path, int flags) override { return HK::FS().open(path, flags); }
    int close(int fd) override { return HK::FS().close(fd); }
    int32_t read(int fd, void *buf, uint32_t count) override
    {
        return HK::FS().read(fd, buf, count);
    }
    int32_t write(int fd, const void *buf, uint32_t count) override
    {
        return HK::FS().write(fd, buf, count);
    }
    int fsync(int fd) override { return HK::FS().fsync(fd); }
    int32_t lseek(int fd, int32_t offset, int whence) override
    {
        return HK::FS().lseek(fd, offset, whence);
    }
    int64_t file_size(const char *path) override
    {
        struct stat st;
        return HK::FS().stat(path, &st) == 0 ? int64_t(st.st_size) : -1;
    }
    bool file_mtime(const char *path, uint32_t &mtime_s) override
    {
        struct stat st;
        if (HK::FS().stat(path, &st) != 0) {
            return false;
        }
        mtime_s = uint32_t(st.st_mtime);
        return true;
    }
    int unlink(const char *path) override { return HK::FS().unlink(path); }
    int mkdir(const char *path) override { return HK::FS().mkdir(path); }
    void *opendir(const char *path) override { return HK::FS().opendir(path); }
    const char *readdir(void *dir) override
    {
        HK_Filesystem::dirent *d = HK::FS().readdir(static_cast<HK_Filesystem::DirHandle *>(dir));
        return d == nullptr ? nullptr : d->d_name;
    }
    void closedir(void *dir) override
    {
        HK::FS().closedir(static_cast<HK_Filesystem::DirHandle *>(dir));
    }
    int64_t disk_free(const char *path) override { return HK::FS().disk_free(path); }
    int64_t disk_space(const char *path) override { return HK::FS().disk_space(path); }
    bool set_mtime(const char *path, uint32_t mtime_s) override
    {
        return HK::FS().set_mtime(path, mtime_s);
    }
};

class LoggerOnCard : public fs_test::FilesystemFixture {
protected:
    // Logs 12 s while disarmed; returns the log file read back. With
    // fault_at_ms, one block write at that time is refused all five tries.
    std::string write_log(uint32_t fault_at_ms = 0);
    // fsck.fat, mcopy and the reader on the image.
    void check_image();

    CardLoggerServices sv;
    int32_t bitmask = -1;
};
} // namespace

TEST_F(LoggerOnCard, DisarmedLogIsReadableFromTheImage)
{
    // The FAT layer allocates from the board's heap, so the card work runs
    // in the kernel stand-in's main thread.
    std::string log;
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] { log = write_log(); });
    ASSERT_GT(log.size(), 8192U);
    check_image();
}

// A card error in the middle of a log costs a remount, not data: the
// chunk being written when it struck lands where it belongs, so the log
// reads back whole and the card stays clean.
TEST_F(LoggerOnCard, ACardErrorMidLogLosesNothing)
{
    std::string log;
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] { log = write_log(6000); });
    ASSERT_GT(log.size(), 8192U);
    EXPECT_EQ(log.find(std::string(512, '\0')), std::string::npos) << "no zero-filled gap";
    check_image();
}

// A card that cannot read a block in the middle of a download: the
// transfer stops with "Log read failed" and no count-0 packet (which would
// tell the client the log ended there), and the client's request from
// where it got to brings the rest, so the downloaded bytes equal the file.
TEST_F(LoggerOnCard, AReadFaultMidDownloadIsReportedNotEnded)
{
    std::string log;
    std::string got;
    std::vector<std::pair<uint8_t, std::string>> texts;
    bool zero_count = false;
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] {
        log = write_log();
        ASSERT_TRUE(mount());
        HK_MAVLinkTestIO io;
        mavlink_set_channel_io(&io);
        mavlink_system = {1, 1};
        HK_Logger logger(bitmask, sv);
        logger.params().log_disarmed = 0;
        logger.params().min_mb_free = 1;
        ASSERT_TRUE(logger.Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES));
        FakeLogLink link;
        auto ask = [&](uint32_t ofs) {
            mavlink_message_t msg;
            mavlink_msg_log_request_data_pack(255, 190, &msg, 1, 1, 1, ofs, 0xFFFFFFFF);
            logger.handle_log_message(link, msg);
        };
        // Collects the LOG_DATA sent so far; false once the transfer ended.
        auto collect = [&]() {
            mavlink_message_t rx;
            for (uint8_t b : io.out[1]) {
                if (mavlink_parse_char(MAVLINK_COMM_4, b, &rx) == MAVLINK_FRAMING_OK &&
                    rx.msgid == MAVLINK_MSG_ID_LOG_DATA) {
                    mavlink_log_data_t d;
                    mavlink_msg_log_data_decode(&rx, &d);
                    zero_count = zero_count || (d.count == 0 && d.ofs < log.size());
                    if (d.ofs == got.size()) {
                        got.append(reinterpret_cast<const char *>(d.data), d.count);
                    }
                }
            }
            io.out[1].clear();
        };
        ask(0);
        for (uint32_t ms = 0; ms < 200000 && got.size() < log.size(); ms++) {
            sv.now_us += 1000;
            link.heard_ms = sv.millis();
            if (ms % 20 == 0) {
                logger.periodic_tasks();
            }
            logger.io_thread_iteration();
            collect();
            if (ms == 400) {
                card.fail_next_reads(1000); // every try of the next blocks
            }
            if (ms == 2000) {
                card.fail_next_reads(0);
            }
            if (logger.transfer_state() == HK_Logger::TransferState::IDLE &&
                got.size() < log.size() && ms > 2000 && ms % 500 == 0) {
                ask(uint32_t(got.size())); // the client asks again
            }
        }
        texts = link.texts;
        mavlink_set_channel_io(nullptr);
        HK::FS().unmount();
    });
    ASSERT_GT(log.size(), 8192U);
    EXPECT_FALSE(zero_count) << "a count-0 packet before the end";
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], std::make_pair(uint8_t(3), std::string("Log read failed")));
    EXPECT_EQ(got.size(), log.size());
    EXPECT_TRUE(got == log) << "downloaded bytes differ from the file";
}

std::string LoggerOnCard::write_log(uint32_t fault_at_ms)
{
    if (!mount()) {
        ADD_FAILURE() << "mount failed";
        return "";
    }
    sv.free_step_bytes = 0;
    HK_Logger logger(bitmask, sv);
    logger.params().log_disarmed = 1;
    logger.params().min_mb_free = 1; // the 64 MiB card has room
    if (!logger.Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES)) {
        ADD_FAILURE() << "logger start failed";
        return "";
    }
    // 12 s of the 50 Hz task and the 1 kHz I/O thread, with a run-time
    // described message from the main loop.
    static const char NAME[] = "TEST";
    for (uint32_t ms = 0; ms < 12000; ms++) {
        sv.now_us += 1000;
        if (fault_at_ms != 0 && ms == fault_at_ms) {
            card.fail_next_writes(5);
        }
        if (ms % 20 == 0) {
            sv.ticks++;
            logger.periodic_tasks();
            logger.Write(NAME, "TimeUS,V", "Qf", sv.now_us, static_cast<double>(ms));
        }
        logger.io_thread_iteration();
    }
    logger.StopLogging();
    EXPECT_EQ(get("/HKV/LOGS/LASTLOG.TXT"), "1\r\n");
    const std::string log = get("/HKV/LOGS/00000001.BIN");
    HK::FS().unmount();
    return log;
}

void LoggerOnCard::check_image()
{
    std::string out;
    bool skipped = false;
    const int rc = host_tools::fsck(image, out, skipped);
    if (skipped) {
        GTEST_SKIP() << "fsck.fat not installed: image check skipped";
    }
    EXPECT_EQ(rc, 0) << out;
    const std::string mcopy = host_tools::mtools("mcopy");
    if (mcopy.empty()) {
        GTEST_SKIP() << "mtools not installed: copy-out check skipped";
    }
    const std::string copy = image + ".BIN";
    ASSERT_EQ(host_tools::run(
                  mcopy + " -n -i '" + image + "' ::/HKV/LOGS/00000001.BIN '" + copy + "'", out),
              0)
        << out;
    std::string root(HK_TEST_DATA_DIR);
    root.erase(root.rfind("/tests/data"));
    EXPECT_EQ(
        host_tools::run("python3 " + root + "/tools/hk_logreader.py --check '" + copy + "'", out),
        0)
        << out;
    EXPECT_NE(out.find("PARM  4"), std::string::npos) << out;
    EXPECT_NE(out.find("UNIT  36"), std::string::npos) << out;
    EXPECT_NE(out.find("MULT  15"), std::string::npos) << out;
    EXPECT_NE(out.find("TEST  "), std::string::npos) << out;
    unlink(copy.c_str());
}

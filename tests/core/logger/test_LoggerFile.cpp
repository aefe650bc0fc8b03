// The SD-card back end: log numbering and LASTLOG.TXT, the discard mark,
// listing, chunking, freeing space, failures, erasing and the close that
// waits for the I/O thread's write.

#include "LoggerFakes.hpp"

#include "core/param/HK_Param.hpp"
#include "storage/StorageManager.hpp"
#include <functional>

class LoggerFile : public LoggerFixture {
protected:
    void put(const std::string &path, const std::string &content)
    {
        sv.dirs.insert("/HKV");
        sv.dirs.insert("/HKV/LOGS");
        sv.files[path] = std::vector<uint8_t>(content.begin(), content.end());
    }
};

TEST_F(LoggerFile, NumbersTheNextLogFromLastlog)
{
    struct Case {
        const char *lastlog; // null: no LASTLOG.TXT
        bool last_has_data;  // the newest log's file holds data
        int16_t max_files;
        const char *expect_file;
        const char *expect_lastlog;
    };
    const Case cases[] = {
        {nullptr, false, 500, "/HKV/LOGS/00000001.BIN", "1\r\n"}, // empty card
        {"0\r\n", false, 500, "/HKV/LOGS/00000001.BIN", "1\r\n"}, // number 0 counts as used
        {"5\r\n", true, 500, "/HKV/LOGS/00000006.BIN", "6\r\n"},
        {"5\r\n", false, 500, "/HKV/LOGS/00000005.BIN", "5\r\n"},  // an empty log is reused
        {"500\r\n", true, 500, "/HKV/LOGS/00000001.BIN", "1\r\n"}, // wrap after the maximum
        {"20\r\n", true, 20, "/HKV/LOGS/00000001.BIN", "1\r\n"},
        {"20\r\n", true, 1000, "/HKV/LOGS/00000021.BIN", "21\r\n"}, // 1000 reads as 500
    };
    for (const Case &c : cases) {
        sv.files.clear();
        if (c.lastlog != nullptr) {
            put("/HKV/LOGS/LASTLOG.TXT", c.lastlog);
            const unsigned n = unsigned(atoi(c.lastlog));
            char name[64];
            snprintf(name, sizeof(name), "/HKV/LOGS/%08u.BIN", n);
            if (n != 0) {
                put(name, c.last_has_data ? "x" : "");
            }
        }
        logger.reset();
        logger.reset(new HK_Logger(bitmask, sv));
        logger->params().log_disarmed = 1;
        logger->params().max_log_files = c.max_files;
        ASSERT_TRUE(logger->Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES));
        run_until_logging();
        EXPECT_EQ(sv.files.count(c.expect_file), 1U) << c.expect_file;
        EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT"), c.expect_lastlog) << c.expect_file;
    }
    EXPECT_EQ(logger->params().max_log_files, 500); // read as limited
}

// A store in RAM that is on flash at once.
class RamStore : public HK_HAL::Storage {
public:
    void init() override {}
    void read_block(void *dst, uint16_t src, size_t n) override { memcpy(dst, &bytes[src], n); }
    void write_block(uint16_t dst, const void *src, size_t n) override
    {
        memcpy(&bytes[dst], src, n);
    }
    void _timer_tick() override {}
    bool healthy() override { return true; }
    bool get_storage_ptr(void *&ptr, size_t &size) override
    {
        ptr = bytes;
        size = sizeof(bytes);
        return true;
    }
    uint8_t bytes[15360] = {};
};

TEST_F(LoggerFile, MaxFilesOutsideItsRangeIsStoredLimited)
{
    struct Case {
        int16_t stored;  // LOG_MAX_FILES as found in storage
        int16_t limited; // what it reads as, and what storage must hold after
    };
    const Case cases[] = {{1000, 500}, {501, 500}, {1, 2}, {-5, 2}, {37, 37}};
    for (const Case &c : cases) {
        RamStore store;
        StorageManager::set_store(&store, nullptr);
        logger.reset();
        logger.reset(new HK_Logger(bitmask, sv));
        const HK_Param::Info table[] = {
            {"LOG", &logger->params(), {HK_Logger::var_info}, 0, 1, HK_PARAM_GROUP},
            {"", nullptr, {0.0f}, 0, 0, HK_PARAM_NONE},
        };
        {
            HK_Param params(table);
            HK_Param::setup();
            logger->params().max_log_files.set(c.stored);
            ASSERT_TRUE(logger->params().max_log_files.save_sync(true, false));
            logger->params().log_disarmed = 1;
            ASSERT_TRUE(logger->Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES));
            run_until_logging();
            EXPECT_EQ(logger->params().max_log_files.get(), c.limited) << c.stored;
            HK_Param::save_io_handler();
            logger->params().max_log_files.set(0);
            EXPECT_TRUE(logger->params().max_log_files.load()) << c.stored;
            EXPECT_EQ(logger->params().max_log_files.get(), c.limited) << c.stored;
        }
        StorageManager::set_store(nullptr, nullptr);
    }
}

TEST_F(LoggerFile, InfoOfAClosedLogGivesItsModificationTime)
{
    put("/HKV/LOGS/LASTLOG.TXT", "2\r\n");
    put("/HKV/LOGS/00000001.BIN", "first");
    put("/HKV/LOGS/00000002.BIN", "second");
    sv.mtimes["/HKV/LOGS/00000001.BIN"] = 1700000000;
    sv.mtimes["/HKV/LOGS/00000002.BIN"] = 1700003600;
    start(0); // not logging
    struct Case {
        uint16_t entry;
        uint32_t size, time_utc;
    };
    const Case cases[] = {{1, 5, 1700000000}, {2, 6, 1700003600}};
    for (const Case &c : cases) {
        uint32_t size = 0, utc = 0;
        file().get_log_info(c.entry, size, utc);
        EXPECT_EQ(size, c.size) << c.entry;
        EXPECT_EQ(utc, c.time_utc) << c.entry;
    }
}

TEST_F(LoggerFile, AnExistingShortNameIsUsed)
{
    put("/HKV/LOGS/LASTLOG.TXT", "3\r\n");
    put("/HKV/LOGS/3.BIN", "old");
    put("/HKV/LOGS/4.BIN", "");
    start(1);
    run_until_logging();
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000004.BIN"), 0U);
    EXPECT_GT(card("/HKV/LOGS/4.BIN").size(), 0U); // start-up records went there
}

TEST_F(LoggerFile, DiscardMarkDeletesAnUnarmedLog)
{
    put("/HKV/LOGS/LASTLOG.TXT", "7D\r\n");
    put("/HKV/LOGS/00000007.BIN", "never armed");
    put("/HKV/LOGS/00000006.BIN", "kept");
    start(3);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000006.BIN"), 1U);
    run_until_logging();
    // The number is reused, and the new log carries the mark again.
    EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT"), "7D\r\n");
    EXPECT_EQ(card_text("/HKV/LOGS/00000007.BIN").find("never armed"), std::string::npos);
    // Arming clears the mark.
    logger->set_vehicle_armed(true);
    run_ms(5);
    EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT"), "7\r\n");
}

TEST_F(LoggerFile, ListsLogsAcrossTheWrap)
{
    put("/HKV/LOGS/LASTLOG.TXT", "2\r\n");
    for (const char *n : {"00000498.BIN", "00000499.BIN", "00000500.BIN", "00000001.BIN",
                          "00000002.BIN", "NOTES.TXT", ".BIN"}) {
        put(std::string("/HKV/LOGS/") + n, "data");
    }
    start(0); // not logging: the listing sees the card as it is
    EXPECT_EQ(file().find_oldest_log(), 498);
    EXPECT_EQ(logger->get_num_logs(), 5);
    struct Case {
        uint16_t entry;
        uint16_t log_num;
    };
    const Case cases[] = {{1, 498}, {3, 500}, {4, 1}, {5, 2}, {0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(file().log_num_from_list_entry(c.entry), c.log_num) << c.entry;
    }
    uint32_t size = 0;
    uint32_t utc = 0;
    file().get_log_info(4, size, utc);
    EXPECT_EQ(size, 4U);
}

// Every expected delay the log-directory scan declares is ended again:
// with many logs on the card each caller of the scan leaves the nesting
// count where it found it, so later stalls are seen.
TEST_F(LoggerFile, DirectoryScansEndEveryExpectedDelay)
{
    // (find_oldest_log and the listing calls scan through the same code,
    // but answer from the start-up scan's cached result.)
    struct Case {
        const char *caller;
        int64_t free_bytes; // below 500 MB: the start-up check scans and deletes
        std::function<void()> call;
    };
    const Case cases[] = {
        {"start-up space check", 100000000, [] {}},
        {"get_num_logs", 4000000000LL, [&] { (void)logger->get_num_logs(); }},
    };
    for (const Case &c : cases) {
        logger.reset();
        sv = FakeLoggerServices();
        put("/HKV/LOGS/LASTLOG.TXT", "20\r\n");
        for (int n = 1; n <= 20; n++) {
            char name[64];
            snprintf(name, sizeof(name), "/HKV/LOGS/%08u.BIN", unsigned(n));
            put(name, "d");
        }
        sv.free_bytes = c.free_bytes;
        sv.free_step_bytes = 200000000;
        const int before_start = sv.delay_declarations;
        logger.reset(new HK_Logger(bitmask, sv));
        ASSERT_TRUE(logger->Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES));
        const int before_call = sv.delay_declarations;
        c.call();
        EXPECT_GT(sv.delay_declarations - (c.free_bytes < 500000000 ? before_start : before_call),
                  20)
            << c.caller << ": one declaration per entry";
        EXPECT_EQ(sv.delay_nesting, 0) << c.caller;
    }
}

TEST_F(LoggerFile, ChunksEndOn512ByteBoundaries)
{
    struct Case {
        uint32_t buffered;
        uint32_t file_size;
        uint32_t chunk;
    };
    const Case cases[] = {
        {5000, 1000, 3608},                // 1000 + 3608 = 9 x 512
        {5000, 0, 4096},    {100, 0, 100}, // a short tail is written as it is
        {600, 1000, 536},                  // shortened to reach 1536
        {10, 1000, 10},                    // too short to reach the boundary
        {4096, 512, 4096},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HK_Logger_File::chunk_length(c.buffered, c.file_size), c.chunk)
            << c.buffered << " at " << c.file_size;
    }
}

TEST_F(LoggerFile, StopWaitsForTheWriteInProgress)
{
    start(1);
    run_until_logging();
    ASSERT_TRUE(file().logging_started());
    const int closes = sv.closes;
    file_lock().held_elsewhere = true; // the I/O thread is inside a write
    logger->StopLogging();
    EXPECT_EQ(sv.closes, closes); // not closed under the write
    file_lock().held_elsewhere = false;
    logger->io_thread_iteration(); // the I/O thread closes it under the lock
    EXPECT_EQ(sv.closes, closes + 1);
    EXPECT_FALSE(file().logging_started());
    for (const auto &fd : sv.fds) {
        EXPECT_EQ(fd.second.path.find(".BIN"), std::string::npos) << fd.second.path;
    }
}

TEST_F(LoggerFile, FreesSpaceFromTheOldestLogAtStartup)
{
    put("/HKV/LOGS/LASTLOG.TXT", "3\r\n");
    for (int n : {1, 2, 3, 9, 10}) {
        char name[64];
        snprintf(name, sizeof(name), "/HKV/LOGS/%08u.BIN", unsigned(n));
        put(name, "d");
    }
    // 100 MB free, 500 MB wanted, and each deleted log frees 200 MB: the
    // two oldest (9 and 10) go.
    sv.free_bytes = 100000000;
    sv.free_step_bytes = 200000000;
    logger.reset(new HK_Logger(bitmask, sv));
    ASSERT_TRUE(logger->Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES));
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000009.BIN"), 0U);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000010.BIN"), 0U);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000001.BIN"), 1U);
    EXPECT_NE(
        sv.console_text.find(
            "Removing (/HKV/LOGS/00000009.BIN) for minimum-space requirements (100MB < 500MB)"),
        std::string::npos)
        << sv.console_text;
}

TEST_F(LoggerFile, NoDeletionsAfterAWatchdogReset)
{
    put("/HKV/LOGS/LASTLOG.TXT", "1\r\n");
    put("/HKV/LOGS/00000001.BIN", "d");
    sv.free_bytes = 100000000;
    sv.watchdog = true;
    start(0);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000001.BIN"), 1U);
}

TEST_F(LoggerFile, OutOfSpaceStopsAndRetriesLater)
{
    sv.free_bytes = HK_Logger_File::MIN_FREE_BYTES - 1;
    start(1);
    run_ms(1500);
    EXPECT_FALSE(file().logging_started());
    EXPECT_NE(sv.console_text.find("Out of space for logging\n"), std::string::npos);
    EXPECT_FALSE(logger->CardInserted()); // a recent open error
    sv.free_bytes = 4000000000LL;
    run_ms(6000);
    EXPECT_TRUE(file().logging_started());
}

TEST_F(LoggerFile, FailedWritesCloseTheFileAfterTheTimeout)
{
    start(1);
    run_until_logging();
    flush();
    sv.fail_writes = true;
    run_ms(4000);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000002.BIN"), 0U); // within LOG_FILE_TIMEOUT (5 s)
    EXPECT_TRUE(logger->logging_failed());
    EXPECT_EQ(sv.console_text.find("Failed to write to File"), std::string::npos);
    run_ms(6000);
    EXPECT_NE(sv.console_text.find("Failed to write to File: EIO\n"), std::string::npos);
    // The file was closed and the 1 Hz task went on to the next log.
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000002.BIN"), 1U);
}

TEST_F(LoggerFile, OpenFailureIsReportedOnceAndRetried)
{
    sv.fail_open.insert("/HKV/LOGS/00000001.BIN");
    start(1);
    run_ms(12000);
    EXPECT_FALSE(file().logging_started());
    const std::string msg = "Log open fail for /HKV/LOGS/00000001.BIN - EIO\n";
    const size_t first = sv.console_text.find(msg);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(sv.console_text.find(msg, first + 1), std::string::npos);
    sv.fail_open.clear();
    run_ms(6000);
    EXPECT_TRUE(file().logging_started());
}

TEST_F(LoggerFile, EraseDeletesEveryLogThenLastlog)
{
    start(1);
    logger->params().max_log_files = 5;
    run_until_logging();
    put("/HKV/LOGS/00000004.BIN", "d");
    put("/HKV/LOGS/KEEP.TXT", "d");
    logger->EraseAll();
    EXPECT_FALSE(file().logging_started());
    run_ms(10);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000001.BIN"), 0U);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000004.BIN"), 0U);
    EXPECT_EQ(sv.files.count("/HKV/LOGS/KEEP.TXT"), 1U);
    // A log was open before: a new one follows, numbered from scratch.
    run_until_logging();
    EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT"), "1\r\n");
}

TEST_F(LoggerFile, EraseIsRefusedWhileArmed)
{
    start(1);
    run_until_logging();
    logger->set_vehicle_armed(true);
    logger->EraseAll();
    run_ms(10);
    EXPECT_TRUE(file().logging_started());
    EXPECT_EQ(sv.files.count("/HKV/LOGS/00000001.BIN"), 1U);
}

TEST_F(LoggerFile, ReadingALogStopsTheWriteLog)
{
    put("/HKV/LOGS/LASTLOG.TXT", "1\r\n");
    put("/HKV/LOGS/00000001.BIN", std::string(3000, 'a') + "XYZ");
    start(1);
    run_until_logging(); // writing log 2
    ASSERT_TRUE(file().logging_started());
    uint8_t data[8] = {};
    EXPECT_EQ(logger->get_log_data(1, 2, 3000 - 2048, 3, data), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 3), "XYZ");
    EXPECT_FALSE(file().logging_started());
    EXPECT_EQ(logger->get_log_data(9, 0, 0, 3, data), -1); // no such entry
    uint32_t start_page = 9;
    uint32_t end_page = 0;
    file().get_log_boundaries(1, start_page, end_page);
    EXPECT_EQ(start_page, 0U);
    EXPECT_EQ(end_page, 2U);
    // No new log while the download reads; ten silent seconds end it and
    // logging resumes in a new file.
    run_ms(5000);
    EXPECT_FALSE(file().logging_started());
    EXPECT_EQ(logger->get_log_data(1, 0, 0, 3, data), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 3), "aaa");
    run_ms(12000);
    EXPECT_TRUE(file().logging_started());
    EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT"), "3\r\n");
}

TEST_F(LoggerFile, BufferShrinksWhenMemoryIsShort)
{
    start(1, 0); // LOG_FILE_BUFSIZE 0: no ring can be made
    EXPECT_NE(sv.console_text.find("Out of memory for logging\n"), std::string::npos);
    EXPECT_FALSE(logger->CardInserted());
    EXPECT_TRUE(logger->logging_failed());
    run_ms(1500);
    EXPECT_FALSE(file().logging_started());
}

TEST_F(LoggerFile, LastKilobyteIsKeptForCriticalRecords)
{
    start(1, 4); // a 4 KB ring
    run_until_logging();
    flush();
    uint8_t rec[LOG_EV_LEN];
    HK_LogFormat::pack(rec, sizeof(rec), LOG_EVENT_MSG, "QB", sv.now_us, 1U);
    const uint32_t dropped = file().num_dropped();
    int normal = 0;
    while (logger->WriteBlock(rec, sizeof(rec)) && normal < 1000) {
        normal++;
    }
    EXPECT_LT(normal, 1000);
    EXPECT_EQ(file().num_dropped(), dropped + 1);
    EXPECT_LT(file().bufferspace_available(), uint32_t(LOG_EV_LEN));
    int critical = 0;
    while (logger->WriteCriticalBlock(rec, sizeof(rec)) && critical < 1000) {
        critical++;
    }
    EXPECT_EQ(critical, int(HK_Logger_File::CRITICAL_RESERVE_BYTES / LOG_EV_LEN));
}

TEST_F(LoggerFile, RotatesAfterDisarmWhenAsked)
{
    struct Case {
        int8_t log_disarmed;
        int8_t dsrmrot;
        const char *lastlog_after_rearm;
    };
    const Case cases[] = {
        {1, 0, "1\r\n"}, // one log across disarm and re-arm
        {1, 1, "2\r\n"}, // a new log at the next arming
    };
    for (const Case &c : cases) {
        sv.files.clear();
        logger.reset();
        start(c.log_disarmed);
        logger->params().file_dsrmrot = c.dsrmrot;
        run_until_logging();
        logger->set_vehicle_armed(true);
        run_ms(100);
        logger->set_vehicle_armed(false);
        run_ms(3000);
        logger->PrepForArming();
        logger->set_vehicle_armed(true);
        run_until_logging();
        EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT"), c.lastlog_after_rearm) << int(c.dsrmrot);
    }
}

TEST_F(LoggerFile, RotationClosesTheLogWhenThePersistenceWindowEnds)
{
    start(0);
    logger->set_vehicle_armed(true);
    logger->params().file_dsrmrot = 1;
    run_until_logging();
    logger->set_vehicle_armed(false);
    run_ms(10000);
    EXPECT_TRUE(file().logging_started()); // within 15 s
    run_ms(8000);
    EXPECT_FALSE(file().logging_started());
}

TEST_F(LoggerFile, MakesTheLogDirectoryAndItsParents)
{
    struct Case {
        const char *dir;
        const char *log;
    };
    const Case cases[] = {
        {nullptr, "/HKV/LOGS/00000001.BIN"},
        {"/CARD/A/B", "/CARD/A/B/00000001.BIN"}, // a board's own directory
    };
    for (const Case &c : cases) {
        sv.files.clear();
        sv.dirs.clear();
        sv.log_dir = c.dir;
        logger.reset();
        start(1);
        run_until_logging();
        EXPECT_EQ(sv.files.count(c.log), 1U) << c.log;
    }
}

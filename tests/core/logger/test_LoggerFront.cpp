// The front end's decisions (log mask, disarmed logging and persistence),
// run-time ids and their failures, the start-up writer's slices and the
// vehicle's callback, and the system files copied into the log at arming.

#include "LoggerFakes.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/logger/HK_LoggerSysFiles.hpp"
#include "storage/StorageManager.hpp"

namespace {
// Lives at file scope because the callback is a plain function with no object to count in. It
// outlasts each test, so a test that uses it sets it to zero first.
int vehicle_writer_calls;
void vehicle_writer()
{
    vehicle_writer_calls++;
}
} // namespace

class LoggerFront : public LoggerFixture {};

TEST_F(LoggerFront, ShouldLogFollowsMaskArmingAndDisarmedMode)
{
    struct Case {
        int8_t log_disarmed;
        bool armed;
        bool usb;
        uint32_t mask;
        bool expect;
    };
    // Mode 2 logs while disarmed except on USB, and mode 3 logs on USB as well. The last case has
    // mode 1 and an armed vehicle, yet 0 & 0x0F is 0, so the mask alone refuses.
    const Case cases[] = {
        {0, false, false, 1, false}, {0, true, false, 1, true},  {1, false, false, 1, true},
        {2, false, false, 1, true},  {2, false, true, 1, false}, {3, false, true, 1, true},
        {1, true, false, 0, false}, // mask shares no bit with LOG_BITMASK
    };
    for (const Case &c : cases) {
        bitmask = 0x0F;
        start(c.log_disarmed);
        sv.usb = c.usb;
        logger->set_vehicle_armed(c.armed);
        EXPECT_EQ(logger->should_log(c.mask), c.expect) << int(c.log_disarmed) << c.armed << c.usb;
        // The armed state goes with the logger. Carried over, the next case's
        // set_vehicle_armed(false) would be a real disarm, which opens the persistence window and
        // makes should_log true for the wrong reason.
        logger.reset();
    }
}

TEST_F(LoggerFront, NoBackendMeansNoLogging)
{
    logger.reset(new HK_Logger(bitmask, sv));
    // Set between construction and Init, which still succeeds with no back end to start. The
    // failure shows only in the calls after it.
    logger->params().backend_type = 0;
    ASSERT_TRUE(logger->Init(TEST_STRUCTURES, NUM_TEST_STRUCTURES));
    logger->set_vehicle_armed(true);
    uint8_t rec[LOG_EV_LEN] = {HEAD_BYTE1, HEAD_BYTE2, LOG_EVENT_MSG};
    EXPECT_FALSE(logger->should_log(1));
    EXPECT_FALSE(logger->WriteBlock(rec, sizeof(rec)));
    EXPECT_TRUE(logger->logging_failed());
}

TEST_F(LoggerFront, PersistenceWindowAfterDisarm)
{
    struct Case {
        bool long_persist;
        uint32_t after_ms;
        bool expect;
    };
    // The pairs lie one second either side of the two window lengths, 15 s and 150 s.
    const Case cases[] = {
        {false, 14000, true},
        {false, 16000, false},
        {true, 149000, true},
        {true, 151000, false},
    };
    for (const Case &c : cases) {
        // With disarmed logging off, only the persistence window can make should_log true after
        // the disarm.
        start(0);
        logger->set_vehicle_armed(true);
        logger->set_long_log_persist(c.long_persist);
        logger->set_vehicle_armed(false);
        sv.now_us += uint64_t(c.after_ms) * 1000U;
        EXPECT_EQ(logger->should_log(1), c.expect) << c.long_persist << " " << c.after_ms;
        logger.reset();
    }
    // A failed arming attempt opens the window too.
    start(0);
    logger->arming_failure();
    EXPECT_TRUE(logger->in_log_persistance());
    sv.now_us += 16000000;
    EXPECT_FALSE(logger->in_log_persistance());
}

TEST_F(LoggerFront, BadFormatsAndTooManyMessagesRaiseMapfailure)
{
    start(1);
    run_until_logging();
    static const char BAD[] = "BAD";
    // The error count is shared by the whole program, so the checks compare it with its value just
    // before the call instead of with zero.
    const uint32_t before = HK::internalerror().count();
    logger->Write(BAD, "V", "x", 1);
    EXPECT_GT(HK::internalerror().count(), before);
    EXPECT_NE(HK::internalerror().errors() & uint32_t(HK_InternalError::error_t::mapfailure), 0U);

    // Every id but the table's is given out; the next name gets none.
    static char names[256][8];
    int given = 0;
    for (int i = 0; i < 256; i++) {
        snprintf(names[i], sizeof(names[i]), "M%03u", unsigned(i) & 0xFFU);
        // Taken afresh for each name: a Write that gets an id leaves the count alone, and one that
        // gets none raises it.
        const uint32_t n = HK::internalerror().count();
        logger->Write(names[i], "V", "B", 0);
        if (HK::internalerror().count() == n) {
            given++;
        }
    }
    // The refused BAD message must not use up an id either, or this total would be one short.
    EXPECT_EQ(given, 254 - NUM_TEST_STRUCTURES); // ids 1..254 less the table's
}

TEST_F(LoggerFront, StartupWriterResumesWhereItStopped)
{
    start(1);
    // With no spare time the start-up writer cannot get past its first stage, although the log
    // itself opens.
    sv.available_us = 0;
    run_ms(1100); // log open, writer waiting for time
    auto *w = file().startup_writer();
    EXPECT_EQ(w->stage(), LoggerMessageWriter_DFLogStart::Stage::FORMATS);
    EXPECT_FALSE(w->fmt_done());
    // Normal records are refused (and counted) until the formats are out.
    uint8_t rec[LOG_EV_LEN] = {HEAD_BYTE1, HEAD_BYTE2, LOG_EVENT_MSG};
    EXPECT_FALSE(logger->WriteBlock(rec, sizeof(rec)));
    EXPECT_GT(file().num_dropped(), 0U);
    // The same writer object goes on from FORMATS once there is time again. The record refused
    // above is then accepted unchanged.
    sv.available_us = 5000;
    run_until_logging();
    EXPECT_TRUE(w->fmt_done());
    EXPECT_TRUE(w->params_done());
    EXPECT_TRUE(logger->WriteBlock(rec, sizeof(rec)));
}

TEST_F(LoggerFront, VehicleWriterRunsOncePerLog)
{
    int &calls = vehicle_writer_calls;
    calls = 0;
    start(1);
    // Registered after start() but before the log opens, so the first log's start-up records
    // already include the call.
    logger->setVehicle_Startup_Writer(Functor<void>::bind_function<&vehicle_writer>());
    run_until_logging();
    EXPECT_EQ(calls, 1);
    logger->Write_EntireMission(); // rewrites the mission, not the vehicle's records
    run_ms(100);
    EXPECT_EQ(calls, 1);
    // The next run opens a second log with its own start-up records, which is what brings the
    // second call.
    logger->StopLogging();
    run_until_logging();
    EXPECT_EQ(calls, 2);
}

TEST_F(LoggerFront, NewMissionIsWrittenIntoTheRunningLog)
{
    start(1);
    run_until_logging();
    sv.mission_items = 3;
    logger->Write_EntireMission();
    run_ms(100);
    // The reader works on the file, so records still in the buffer have to reach the card first.
    flush();
    std::string out;
    ASSERT_EQ(reader("/HKV/LOGS/00000001.BIN", "", out), 0) << out;
    EXPECT_NE(out.find("CMD   5"), std::string::npos) << out; // 2 at the start, 3 after
}

TEST_F(LoggerFront, ReplayBlocksOnlyWithReplayOn)
{
    start(1);
    run_until_logging();
    const uint8_t payload[8] = {};
    EXPECT_TRUE(logger->WriteReplayBlock(91, payload, sizeof(payload) + 4)); // off: nothing written
    // Takes effect on the running logger. While it is off the call also returns true, so true
    // alone does not mean that a record was written.
    logger->params().log_replay = 1;
    uint8_t slow_payload[12] = {};
    EXPECT_TRUE(logger->WriteReplayBlock(91, slow_payload, sizeof(slow_payload)));
    EXPECT_FALSE(logger->WriteReplayBlock(91, slow_payload, 300)); // larger than any record
}

// ---- system files at arming ----

class LoggerSysFiles : public LoggerFixture {
protected:
    // Decodes the FILE records of the log: name -> content.
    std::map<std::string, std::vector<uint8_t>> file_records()
    {
        std::map<std::string, std::vector<uint8_t>> out;
        const std::vector<uint8_t> &log = card("/HKV/LOGS/00000001.BIN");
        // Tries every byte position, since records of other types and lengths lie between. The
        // bound keeps a whole FILE record ahead of i, so the fixed positions read below stay
        // inside the log.
        for (size_t i = 0; i + LOG_FILE_LEN <= log.size(); i++) {
            if (log[i] != HEAD_BYTE1 || log[i + 1] != HEAD_BYTE2 || log[i + 2] != LOG_FILE_MSG) {
                continue;
            }
            // The name field is 16 bytes, and a name that fills it, such as "@SYS/storage.bin",
            // has no terminating zero; strnlen stops at 16.
            const std::string name(reinterpret_cast<const char *>(&log[i + 3]),
                                   strnlen(reinterpret_cast<const char *>(&log[i + 3]), 16));
            // The offset is stored low byte first: bytes 64, 1, 0, 0 give 64 + 256 = 320. The top
            // byte is widened before its shift so that it cannot run into the sign bit of an int.
            const uint32_t offset = log[i + 19] | (log[i + 20] << 8) | (log[i + 21] << 16) |
                                    (uint32_t(log[i + 22]) << 24);
            const uint8_t len = log[i + 23];
            std::vector<uint8_t> &content = out[name];
            // Chunks are placed by their offset and the content only ever grows: offset 64 with
            // length 64 makes it 128 bytes. A chunk missing in the middle would be left as zeros.
            if (content.size() < offset + len) {
                content.resize(offset + len);
            }
            memcpy(&content[offset], &log[i + 24], len);
        }
        return out;
    }
};

TEST_F(LoggerSysFiles, ArmingCopiesTheFilesWithTheKeysZeroed)
{
    std::vector<uint8_t> storage(StorageManager::STORAGE_SIZE);
    for (size_t i = 0; i < storage.size(); i++) {
        // The pattern wraps at 256 and is itself zero once in every 256 bytes, first at i = 73 (73
        // * 7 + 1 = 512). Neighbouring bytes differ, so a misplaced chunk shows.
        storage[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    sv.files["@SYS/storage.bin"] = storage;
    sv.files["@SYS/uarts.txt"] = {'u', 'a', 'r', 't', 's'};
    sv.files["@ROMFS/defaults.parm"] = {'P', ' ', '1'};
    start(1);
    run_until_logging();
    logger->set_vehicle_armed(true);
    // 15360 / 64 is 240 chunks, and ten calls for each make 2400 ms; the other 500 ms leave time
    // for the two small files.
    run_ms(15360 / 64 * 10 + 500); // slow files: one chunk every tenth call
    flush();
    std::map<std::string, std::vector<uint8_t>> got = file_records();
    // Checked before the lookups with [] below, which would add an empty entry for a missing name.
    EXPECT_EQ(got.size(), 3U);
    EXPECT_EQ(std::string(got["@SYS/uarts.txt"].begin(), got["@SYS/uarts.txt"].end()), "uarts");
    EXPECT_EQ(got.count("defaults.parm"), 1U); // longer than 16: the part after the last "/"
    ASSERT_EQ(got["@SYS/storage.bin"].size(), storage.size());
    size_t key_bytes = 0;
    for (const StorageManager::StorageArea &a : StorageManager::layout) {
        for (uint32_t i = a.offset; i < uint32_t(a.offset) + a.length; i++) {
            if (a.type == StorageManager::StorageKeys) {
                EXPECT_EQ(got["@SYS/storage.bin"][i], 0) << i;
                key_bytes++;
            } else {
                EXPECT_EQ(got["@SYS/storage.bin"][i], storage[i]) << i;
            }
        }
    }
    // Without this, a layout that had no key area would pass with nothing masked.
    EXPECT_GT(key_bytes, 0U);
    std::string out;
    EXPECT_EQ(reader("/HKV/LOGS/00000001.BIN", "--check", out), 0) << out;
}

TEST_F(LoggerSysFiles, KeyMaskHandlesChunksAcrossTheAreaEdges)
{
    uint16_t key_start = 0;
    uint16_t key_len = 0;
    for (const StorageManager::StorageArea &a : StorageManager::layout) {
        if (a.type == StorageManager::StorageKeys) {
            key_start = a.offset;
            key_len = a.length;
        }
    }
    ASSERT_GT(key_len, 0);
    struct Case {
        int32_t offset_from_key; // chunk start relative to the key area
        uint32_t len;
    };
    // In order: a chunk ending just before the area (nothing masked), one running into it (the
    // first 10 bytes kept), one at its start, one starting inside, one with only its first 5 bytes
    // in the area, and one starting just past it. The first case needs at least 64 bytes ahead of
    // the key area, or the unsigned offset would wrap.
    const Case cases[] = {{-64, 64},
                          {-10, 64},
                          {0, 64},
                          {10, 64},
                          {int32_t(key_len) - 5, 64},
                          {int32_t(key_len), 64}};
    for (const Case &c : cases) {
        uint8_t data[64];
        // A non-zero filler, so that a masked byte can be told from an untouched one.
        memset(data, 0xAA, sizeof(data));
        const uint32_t offset = uint32_t(int32_t(key_start) + c.offset_from_key);
        HK_LoggerSysFiles::mask_storage_keys(data, offset, c.len);
        for (uint32_t i = 0; i < c.len; i++) {
            const uint32_t at = offset + i;
            const bool in_key = at >= key_start && at < uint32_t(key_start) + key_len;
            EXPECT_EQ(data[i], in_key ? 0 : 0xAA) << c.offset_from_key << " byte " << i;
        }
    }
}

TEST_F(LoggerSysFiles, NoFilesNoRecordsAndCrashDumpSaved)
{
    start(1);
    run_until_logging();
    logger->set_vehicle_armed(true);
    run_ms(200);
    EXPECT_TRUE(file_records().empty());
    // Files that do not exist must not stay queued, nor cause a message to the user.
    EXPECT_EQ(logger->sys_files()->pending_files(), 0U);
    EXPECT_TRUE(sv.texts.empty());

    // A crash dump appearing later is saved once, on the card.
    sv.files["@SYS/crash_dump.bin"] = std::vector<uint8_t>(300, 0x42);
    logger.reset();
    // Cleared after the old logger is gone, so the text found below can only come from the new
    // one.
    sv.texts.clear();
    start(1);
    run_ms(11000);
    EXPECT_EQ(card("HKV/crash_dump.bin").size(), 300U);
    EXPECT_NE(std::find(sv.texts.begin(), sv.texts.end(), "Saved crash_dump.bin"), sv.texts.end());
}

TEST_F(LoggerSysFiles, ShortNames)
{
    struct Case {
        const char *path;
        const char *short_name;
    };
    // The limit is the 16-byte name field of a FILE record. "@SYS/crash_dump.bin" has 19
    // characters and loses its directory, while a path of exactly 16 stays whole.
    const Case cases[] = {
        {"@SYS/uarts.txt", "@SYS/uarts.txt"},
        {"@SYS/storage.bin", "@SYS/storage.bin"}, // exactly 16
        {"@SYS/crash_dump.bin", "crash_dump.bin"},
        {"@ROMFS/defaults.parm", "defaults.parm"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(HK_LoggerSysFiles::short_name(c.path), c.short_name);
    }
}

TEST_F(LoggerFront, MainLoopServicesWriteThroughTheSink)
{
    // The sink is a global pointer that is set while a logger runs, so no logger from an earlier
    // test may still be registered here.
    EXPECT_EQ(HK::log_sink(), nullptr);
    start(1);
    ASSERT_EQ(HK::log_sink(), logger.get());
    run_until_logging();
    HK::log_sink()->write_error(HK_LogSink::ERROR_SUBSYSTEM_INTERNAL_ERROR, 1);
    HK::log_sink()->set_writes_enabled(false); // the delay callback runs
    // Dropped, not held back: the record must still be missing after writes are enabled again and
    // the buffer is flushed.
    HK::log_sink()->write_error(HK_LogSink::ERROR_SUBSYSTEM_FLIGHT_MODE, 2);
    HK::log_sink()->set_writes_enabled(true);
    flush();
    std::string out;
    ASSERT_EQ(reader("/HKV/LOGS/00000001.BIN", "--csv ERR", out), 0) << out;
    // The row ends with the subsystem and the code, so this is the first write_error; the check
    // below looks for the second one in the same form.
    EXPECT_NE(out.find(",30,1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(",10,2"), std::string::npos) << out;
    logger.reset();
    // Destroying the logger has to clear the pointer, or services that write through the sink
    // would call into a deleted object.
    EXPECT_EQ(HK::log_sink(), nullptr);
}

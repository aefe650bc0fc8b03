// A whole log as the card sees it, read back by the independent reader
// of tools/: the start-up records and their order, run-time described
// messages, the DSF rate, 512-byte aligned writes and the rate limiter.

#include "LoggerFakes.hpp"

#include <sstream>

namespace {
// The message names of a --dump output, in order.
std::vector<std::string> names_of(const std::string &dump)
{
    std::vector<std::string> out;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        // A line without a space is kept whole, because find then returns npos. Each dump line
        // yields one entry, so an index in the result is also the record's position in the log.
        out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
}
// Names are compared whole, so counting FMT does not take in FMTU.
size_t count_of(const std::vector<std::string> &names, const std::string &n)
{
    return static_cast<size_t>(std::count(names.begin(), names.end(), n));
}
} // namespace

class LoggerLog : public LoggerFixture {};

TEST_F(LoggerLog, StartOfLogIsCompleteAndInOrder)
{
    start(1);
    run_until_logging();
    flush();
    const std::string path = "/HKV/LOGS/00000001.BIN";
    EXPECT_EQ(card_text("/HKV/LOGS/LASTLOG.TXT"), "1\r\n");

    std::string out;
    ASSERT_EQ(reader(path, "--check", out), 0) << out;
    ASSERT_EQ(reader(path, "--dump", out), 0) << out;
    const std::vector<std::string> names = names_of(out);

    // FMT for the whole table first, in table order.
    ASSERT_GE(names.size(), size_t(NUM_TEST_STRUCTURES));
    // The size check above keeps names[i] in range; it is fatal, unlike the comparisons here.
    for (uint8_t i = 0; i < NUM_TEST_STRUCTURES; i++) {
        EXPECT_EQ(names[i], "FMT") << i;
    }
    // Length 19 is the 3-byte header plus 8 for Q and 4 for each f. The text stops after Qff, so
    // whatever follows the format is left open.
    EXPECT_NE(out.find("FMT {Type : 90, Length : 19, Name : ATT, Format : Qff"), std::string::npos);
    // Then the stages in their order: PARM, UNIT, MULT, FMTU, MSG.
    const char *const order[] = {"PARM", "UNIT", "MULT", "FMTU", "MSG"};
    // Only the first appearance of each name is compared, so records of different stages may still
    // mix later on. Starting from 0 means PARM cannot be the very first record.
    size_t last = 0;
    for (const char *n : order) {
        const size_t first = std::find(names.begin(), names.end(), n) - names.begin();
        EXPECT_GT(first, last) << n;
        last = first;
    }
    EXPECT_EQ(count_of(names, "PARM"), sv.params.size());
    EXPECT_EQ(count_of(names, "UNIT"), 36U);
    EXPECT_EQ(count_of(names, "MULT"), 15U);
    EXPECT_EQ(count_of(names, "FMTU"), size_t(NUM_TEST_STRUCTURES));
    EXPECT_EQ(count_of(names, "VER"), 1U);
    EXPECT_EQ(count_of(names, "CMD"), 2U);

    const char *const texts[] = {
        "PARM {TimeUS : ",
        "Name : SERVO1_MIN, Value : 1000.0, Default : 1100.0}",
        "Name : FRAME_CLASS, Value : 2.0, Default : nan}",
        "UNIT {TimeUS : ",
        "Id : 115, Label : s}",
        "MULT {TimeUS : ",
        "Mult : 0.10000000149011612}",
        "Message : Halvtrak V4.5.7",
        "Message : ChibiOS: ",
        "Message : STM32F405 0123456789ABCDEF}",
        "Message : Param space used: 1234/3980}",
        "Message : RC Protocol: None}",
        "Message : RCOut: PWM:1-4}",
        "Message : New mission}",
        "BT : 10, BST : 5009, Maj : 4, Min : 5, Pat : 7",
    };
    // These are substring searches over the whole dump, so order plays no part.
    // 0.10000000149011612 is the single-precision value nearest 0.1, printed with double
    // precision.
    for (const char *t : texts) {
        EXPECT_NE(out.find(t), std::string::npos) << t;
    }
}

TEST_F(LoggerLog, RunTimeMessagesGetTheirOwnIdsAndFormats)
{
    start(1);
    run_until_logging();
    static const char NAME_A[] = "TSTA";
    static const char NAME_B[] = "TSTB";
    for (int i = 0; i < 3; i++) {
        // The f value is passed as a double, which is what a float becomes in a variadic call.
        // TSTA is written first and so gets id 254; TSTB follows with 253.
        logger->Write(NAME_A, "TimeUS,V", "Qf", sv.now_us, static_cast<double>(i));
        logger->Write(NAME_B, "Cnt", "units?", "mults?", "B", i);
    }
    flush();
    std::string out;
    const std::string path = "/HKV/LOGS/00000001.BIN";
    ASSERT_EQ(reader(path, "--check", out), 0) << out;
    EXPECT_NE(out.find("TSTA  3"), std::string::npos) << out;
    EXPECT_NE(out.find("TSTB  3"), std::string::npos) << out;
    ASSERT_EQ(reader(path, "--dump", out), 0);
    EXPECT_NE(out.find("FMT {Type : 254, Length : 15, Name : TSTA, Format : Qf"),
              std::string::npos);
    // Length 4 is the 3-byte header and one byte for B; TSTA's 15 is 3 + 8 + 4.
    EXPECT_NE(out.find("FMT {Type : 253, Length : 4, Name : TSTB, Format : B"), std::string::npos);
    // Missing units: "?" per letter; a leading TimeUS field gets "s" and "F".
    EXPECT_NE(out.find("FmtType : 254, UnitIds : s?, MultIds : F?"), std::string::npos);
    // Units and multipliers given by the caller come out unchanged, here six characters for a
    // format of one field.
    EXPECT_NE(out.find("FmtType : 253, UnitIds : units?, MultIds : mults?"), std::string::npos);
}

TEST_F(LoggerLog, RunTimeFormatsAreRepeatedInEveryLog)
{
    start(1);
    run_until_logging();
    static const char NAME[] = "TSTA";
    logger->Write(NAME, "TimeUS,V", "Qf", sv.now_us, 1.0);
    flush();
    logger->StopLogging();
    run_until_logging(); // the 1 Hz task asks for the next log
    // The format was first used in log 1, yet log 2 must carry it again, or its reader could not
    // decode this record. The expected count of 1 covers this write alone.
    logger->Write(NAME, "TimeUS,V", "Qf", sv.now_us, 2.0);
    flush();
    std::string out;
    ASSERT_EQ(reader("/HKV/LOGS/00000002.BIN", "--check", out), 0) << out;
    EXPECT_NE(out.find("TSTA  1"), std::string::npos) << out;
}

TEST_F(LoggerLog, DsfOncePerSecondAndWritesEndOn512ByteBoundaries)
{
    start(1);
    run_until_logging();
    static const char NAME[] = "BULK";
    for (int ms = 0; ms < 10000; ms++) {
        // One record every 10 ms makes 1000 in all, each 3 + 8 + 12 = 23 bytes. At no more than
        // 4096 bytes a write, those 23000 bytes need at least six writes.
        if (ms % 10 == 0) {
            logger->Write(NAME, "TimeUS,A,B,C", "Qfff", sv.now_us, 1.0, 2.0, 3.0);
        }
        run_ms(1);
    }
    logger->StopLogging();
    const std::vector<uint8_t> &log = card("/HKV/LOGS/00000001.BIN");
    ASSERT_FALSE(sv.write_sizes.empty());
    uint64_t offset = 0;
    for (size_t i = 0; i < sv.write_sizes.size(); i++) {
        EXPECT_LE(sv.write_sizes[i], 4096U);
        offset += sv.write_sizes[i];
        // Only the last write may end off a boundary, since it carries the remainder at the stop.
        // Writes of 4096 and 512, for example, end at 4608, which is 9 * 512.
        if (i + 1 < sv.write_sizes.size()) {
            EXPECT_EQ(offset % 512, 0U) << "write " << i;
        }
    }
    // The sum matching the file size shows that the recorded writes account for the whole log.
    EXPECT_EQ(offset, log.size());
    std::string out;
    ASSERT_EQ(reader("/HKV/LOGS/00000001.BIN", "--csv DSF", out), 0) << out;
    const size_t dsf =
        static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) - 1; // header line
    // The range leaves room for where the one-second period falls against the 10 s loop and for
    // the time spent starting up.
    EXPECT_GE(dsf, 9U);
    EXPECT_LE(dsf, 12U);
}

TEST_F(LoggerLog, RateLimitPassesOneInFiveOfA50HzStream)
{
    start(1);
    // 10 Hz allows one record per 100 ms, and the loop below offers one every 20 ms, so 50 of the
    // 250 normal ATT records pass.
    logger->params().file_ratemax_hz = 10.0f;
    run_until_logging();
    uint8_t att[19];
    uint8_t slow[15];
    for (int i = 0; i < 250; i++) { // 5 s at 50 Hz
        // Packed anew on each pass so that the time stamp advances with the clock.
        HK_LogFormat::pack(att, sizeof(att), 90, "Qff", sv.now_us, 0.0, 0.0);
        logger->WriteBlock(att, sizeof(att));
        HK_LogFormat::pack(slow, sizeof(slow), 91, "Qf", sv.now_us, 0.0);
        logger->WriteBlock(slow, sizeof(slow));       // not a streaming message
        logger->WriteCriticalBlock(att, sizeof(att)); // critical: never limited
        run_ms(20);
    }
    flush();
    std::string out;
    ASSERT_EQ(reader("/HKV/LOGS/00000001.BIN", "", out), 0) << out;
    EXPECT_NE(out.find("SLOW  250"), std::string::npos) << out;
    // 250 critical + one in five of 250 normal ones
    EXPECT_NE(out.find("ATT   300"), std::string::npos) << out;
}

TEST_F(LoggerLog, NothingOfOtherThreadsBeforeTheStartIsWritten)
{
    start(1);
    sv.available_us = 0; // a main loop with no spare time: the writer waits
    run_ms(1100);
    // Both conditions must hold for the test to mean anything: the log is open, but its start-up
    // records are still unfinished.
    ASSERT_TRUE(file().logging_started());
    ASSERT_FALSE(file().startup_writer()->finished());
    uint8_t slow[15];
    HK_LogFormat::pack(slow, sizeof(slow), 91, "Qf", sv.now_us, 0.0);
    // From here the call counts as coming from another thread. Even a critical block is refused in
    // this state.
    sv.main_thread = false;
    EXPECT_FALSE(logger->WriteCriticalBlock(slow, sizeof(slow)));
    // Back to the main thread, with spare time again, so that the start-up writer can finish.
    sv.main_thread = true;
    sv.available_us = 5000;
    run_until_logging();
    sv.main_thread = false;
    // The same bytes from the same kind of thread are now accepted, so the finished start-up is
    // what made the difference.
    EXPECT_TRUE(logger->WriteCriticalBlock(slow, sizeof(slow)));
}

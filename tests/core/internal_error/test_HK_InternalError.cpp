/*
 * Checks how internal errors are gathered into a bit mask, a running count and a last line number,
 * and how each raise is passed on to a sink. A fake sink stores what it receives, so a test raises
 * errors and then compares the record with the persistent copy. Stack overflows take a longer
 * path: they also save a thread name and fault type, and panic when a disarmed sink is installed.
 * The last two tests use the process-wide record, so they compare against a count taken beforehand
 * instead of expecting zero.
 */
#include "core/internal_error/HK_InternalError.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Kind = HK_InternalError::error_t;

// Records what HK_InternalError hands to the board.
class FakeSink : public HK_InternalErrorSink {
public:
    void save_internal_errors(uint32_t mask, uint16_t count, uint16_t line) override
    {
        saved_mask = mask;
        saved_count = count;
        saved_line = line;
        saves++;
    }
    // Reads exactly four bytes, so the caller must supply all four even for a shorter name such as
    // "io". The name may fill them without a terminator.
    void save_fault_thread_name(const char name[4]) override
    {
        memcpy(thread_name, name, 4);
        name_saves++;
    }
    void save_fault_type(uint8_t type) override { fault_type = type; }
    bool is_armed() const override { return armed; }
    void panic(const char *message) override { panic_text = message; }

    // Atomic because the concurrent test raises from eight threads, and those calls can reach the
    // sink at the same time.
    std::atomic<uint32_t> saved_mask{0};
    std::atomic<uint16_t> saved_count{0};
    std::atomic<uint16_t> saved_line{0};
    std::atomic<uint32_t> saves{0};
    // The fifth byte is never written and stays zero, which lets a full four-character name be
    // compared as a C string.
    char thread_name[5] = {0, 0, 0, 0, 0};
    int name_saves = 0;
    uint8_t fault_type = 0;
    bool armed = false;
    std::string panic_text;
};

struct InternalErrorFixture : ::testing::Test {
    InternalErrorFixture() { errors.set_sink(&sink); }
    // Declared before the record, so it is destroyed after it and the installed pointer stays
    // valid for the record's whole life.
    FakeSink sink;
    HK_InternalError errors;
};

TEST_F(InternalErrorFixture, RepeatedBitCountsTwiceAndKeepsTheLastLine)
{
    errors.error(Kind::flow_of_ctrl, 100);
    errors.error(Kind::flow_of_ctrl, 200);
    // Raising the same kind again leaves its single bit (bit 20) set, so only the count shows that
    // it happened twice.
    EXPECT_EQ(errors.errors(), 0x100000u);
    EXPECT_EQ(errors.count(), 2u);
    EXPECT_EQ(errors.last_error_line(), 200);
    // The persistent copy follows.
    EXPECT_EQ(sink.saved_mask, 0x100000u);
    EXPECT_EQ(sink.saved_count, 2);
    EXPECT_EQ(sink.saved_line, 200);
}

TEST_F(InternalErrorFixture, PersistentCountKeepsTheLow16Bits)
{
    for (uint32_t i = 0; i < 65537; i++) {
        errors.error(Kind::spi_fail, 1);
    }
    // 65537 is 0x10001: the record keeps the full value, while the 16-bit copy keeps only the low
    // half, 1.
    EXPECT_EQ(errors.count(), 65537u);
    EXPECT_EQ(sink.saved_count, 1);
}

TEST(InternalError, ErrorsAsStringNamesAndTruncation)
{
    struct Case {
        uint32_t mask;
        uint16_t length;
        const char *expected;
    };
    // Names come out in ascending bit order, and the length includes the terminator. With
    // "panic,flow_of_ctrl", length 7 leaves six characters and length 3 leaves "pa".
    const Case cases[] = {
        {0, 32, ""},
        {0x20 | 0x100000, 64, "panic,flow_of_ctrl"},
        {0x20 | 0x100000, 7, "panic,"}, // room for "panic" and a comma only
        {0x20 | 0x100000, 6, "panic"},
        {0x20 | 0x100000, 3, "pa"},
        {0x20 | 0x100000, 1, ""},
        {0x20000000, 32, "invalid arguments"},
        {0x1 | 0x400000 | 0x800000, 64, "mapfailure,bad_rotation,stack_ovrflw"},
        {0xC0000000, 32, ""}, // bits without a kind print nothing
    };
    for (const Case &c : cases) {
        HK_InternalError errors;
        // Raises one bit per call. The cast also lets through bits 30 and 31, which have no kind.
        for (uint8_t bit = 0; bit < 32; bit++) {
            if ((c.mask & (1U << bit)) != 0) {
                errors.error(static_cast<Kind>(1U << bit), 1);
            }
        }
        char buffer[80];
        // The filler makes the byte just past the allowed length a guard. The longest length is
        // 64, so that index stays inside the 80-byte array.
        memset(buffer, 'X', sizeof(buffer));
        errors.errors_as_string(buffer, c.length);
        EXPECT_STREQ(buffer, c.expected)
            << "mask " << std::hex << c.mask << " length " << std::dec << c.length;
        EXPECT_EQ(buffer[c.length], 'X') << "wrote past the buffer";
    }
}

TEST(InternalError, EveryKindHasItsName)
{
    HK_InternalError errors;
    for (uint8_t bit = 0; bit < HK_InternalError::NUM_KINDS; bit++) {
        errors.error(static_cast<Kind>(1U << bit), 1);
    }
    char buffer[512];
    errors.errors_as_string(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer,
                 "mapfailure,miss_struct,write_mssfmt,many_deletes,bad_getfile,panic,"
                 "flush_no_sem,bad_curr_blk,blkcnt_bad,dq_failure,cnstring_nan,watchdog_rst,"
                 "iomcu_reset,iomcu_fail,spi_fail,main_loop_stk,gcs_bad_link,bitmask_range,"
                 "gcs_offset,i2c_isr,flow_of_ctrl,sfs_recursion,bad_rotation,stack_ovrflw,"
                 "imu_reset,gpio_isr,mem_guard,dma_fail,params_restored,invalid arguments");
    // The names above cover bits 0 to 29, so 30 is the first bit without one.
    EXPECT_EQ(HK_InternalError::name_of_bit(30), nullptr);
}

TEST_F(InternalErrorFixture, StackOverflowWhileArmedRecordsAndReturns)
{
    sink.armed = true;
    errors.stack_overflow("main_thread");
    EXPECT_EQ(errors.errors(), 0x800000u);
    // Only the first four characters of "main_thread" are saved.
    EXPECT_STREQ(sink.thread_name, "main");
    EXPECT_EQ(sink.fault_type, 42);
    EXPECT_TRUE(sink.panic_text.empty());
}

TEST_F(InternalErrorFixture, StackOverflowWhileDisarmedPanicsAndKeepsTheFirstName)
{
    struct Case {
        const char *thread;
        const char *panic_text;
        const char *saved_name;
    };
    const Case cases[] = {
        {"io", "stack overflow io\n", "io"},
        {"UART6", "stack overflow UART6\n", "io"}, // the first name stays
        {"a_thread_name_much_longer_than_the_message_buffer",
         "stack overflow a_thread_name_much_longer_than_\n", "io"}, // 31 characters kept
        {nullptr, "stack overflow \n", "io"},
    };
    // The rows share one record and one sink, so their order matters: the first row fixes the
    // saved name for those after it. Only the panic text is cleared, to show what each row
    // produced.
    for (const Case &c : cases) {
        sink.panic_text.clear();
        errors.stack_overflow(c.thread);
        EXPECT_EQ(sink.panic_text, c.panic_text);
        EXPECT_STREQ(sink.thread_name, c.saved_name);
    }
    EXPECT_EQ(sink.name_saves, 1);
    EXPECT_EQ(errors.count(), 4u);
}

TEST(InternalError, WorksWithoutASink)
{
    HK_InternalError errors;
    errors.error(Kind::dma_fail, 7);
    errors.stack_overflow("main");
    // Bit 27 for the DMA failure plus bit 23 for the stack overflow.
    EXPECT_EQ(errors.errors(), 0x8800000u);
    EXPECT_EQ(errors.count(), 2u);
}

// Bits raised from several contexts at once are never lost, and the
// persistent copy ends up with the final mask.
TEST_F(InternalErrorFixture, ConcurrentRaisersLoseNoBits)
{
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 5000;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            // Holds the threads until all have been created, so that their raises overlap as much
            // as possible.
            while (!go.load()) {
            }
            for (int i = 0; i < PER_THREAD; i++) {
                // Each thread owns three neighbouring bits: thread 0 raises bits 0 to 2 and thread
                // 7 bits 21 to 23. Together they fill the low 24 bits, 0xFFFFFF.
                errors.error(static_cast<Kind>(1U << (t * 3 + i % 3)), static_cast<uint16_t>(t));
            }
        });
    }
    go = true;
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(errors.errors(), 0xFFFFFFu);
    EXPECT_EQ(errors.count(), uint32_t(THREADS * PER_THREAD));
    EXPECT_EQ(sink.saved_mask, 0xFFFFFFu);
    // 8 * 5000 is 40000, which fits in 16 bits, so here the saved count equals the full one.
    EXPECT_EQ(sink.saved_count, uint16_t(THREADS * PER_THREAD));
}

TEST(InternalError, GlobalInstanceAndStackOverflowHook)
{
    const uint32_t before = HK::internalerror().count();
    HK_stack_overflow("test"); // no sink installed: records and returns
    EXPECT_EQ(HK::internalerror().count(), before + 1);
    EXPECT_NE(HK::internalerror().errors() & 0x800000u, 0u);
}

// Code below the core raises into the one record through hal, and the
// board's sink installed there receives the persistent copy and handles a
// stack overflow (a record's own sink would take precedence).
TEST(InternalError, RaisedBelowTheCoreReachTheRecordAndTheBoardsSink)
{
    FakeSink board;
    HK_HAL::InternalErrorReport::set_sink(&board);
    const uint32_t before = HK::internalerror().count();
    HK_HAL::InternalErrorReport::raise(HK_HAL::InternalErrorKind::spi_fail, 321);
    HK_HAL::InternalErrorReport::stack_overflow("spi1");
    // The sink is a local object, so it must be uninstalled before the test ends, or the global
    // pointer would dangle.
    HK_HAL::InternalErrorReport::set_sink(nullptr);

    EXPECT_EQ(HK::internalerror().count(), before + 2);
    EXPECT_NE(HK::internalerror().errors() & (1u << 14), 0u) << "spi_fail";
    EXPECT_NE(HK::internalerror().errors() & (1u << 23), 0u) << "stack_ovrflw";
    EXPECT_EQ(board.saves.load(), 2u);
    // Compared with the whole current mask, because bits raised by earlier tests in the same
    // process are still set and are saved too.
    EXPECT_EQ(board.saved_mask.load(), HK::internalerror().errors());
    EXPECT_EQ(std::string(board.thread_name, 4), "spi1");
    EXPECT_EQ(board.fault_type, HK_InternalError::FAULT_TYPE_STACK_OVERFLOW);
    EXPECT_EQ(board.panic_text, "stack overflow spi1\n") << "disarmed: the board stops";
}

} // namespace

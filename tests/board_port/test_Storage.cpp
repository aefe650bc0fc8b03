// The board's storage driver: the RAM mirror, line flushing, health,
// erase, recovery from failing flash and folds refused while armed.
#include "StorageFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using hk_test::on_board;
using hk_test::StorageFixture;

namespace {

constexpr uint16_t STORE = ChibiOS::Storage::STORAGE_SIZE;

// Steps of 13 keep all bytes within 256 distinct, so shifted or swapped bytes show. Two different
// seeds give a different byte at every index, so refilling with a new seed changes every line.
void fill(uint8_t *p, uint16_t n, uint8_t seed)
{
    for (uint16_t i = 0; i < n; i++) {
        p[i] = uint8_t(seed + 13 * i);
    }
}

} // namespace

TEST(Storage, OpensOnFirstUse)
{
    on_board([] {
        StorageFixture f;
        void *ptr = nullptr;
        size_t size = 0;
        // Constructing the driver opens nothing: until the first read there is neither health nor
        // a mirror to point at.
        EXPECT_FALSE(f.storage->healthy());
        EXPECT_FALSE(f.storage->get_storage_ptr(ptr, size));
        uint8_t b = 1;
        // b starts as 1, so the 0 found afterwards was really written by the read and is not a
        // leftover.
        f.storage->read_block(&b, 100, 1);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(f.services.console_text,
                  "Storage: Using flash pages 1 and 2\nInitialised Storage type=2\n");
        ASSERT_TRUE(f.storage->get_storage_ptr(ptr, size));
        EXPECT_EQ(size, size_t(STORE));
        f.run_ms(1);
        EXPECT_TRUE(f.storage->healthy());
    });
}

TEST(Storage, OutOfRangeCallsAreIgnored)
{
    struct Case {
        uint16_t offset;
        size_t n;
    };
    // The first byte past the end, a range one byte too long (15353 + 8 = 15361), the whole store
    // plus one, and an offset whose end wraps to 1 in 16 bits, which a check on a 16-bit sum would
    // let through.
    const Case cases[] = {{15360, 1}, {15353, 8}, {0, 15361}, {65535, 2}};
    on_board([&] {
        StorageFixture f;
        for (const Case &c : cases) {
            uint8_t buf[16];
            memset(buf, 0xEE, sizeof(buf));
            f.storage->write_block(c.offset, buf, c.n);
            // buf has 16 bytes while n goes up to 15361, so both calls must refuse before they
            // copy anything; the untouched 0xEE shows that the read did.
            f.storage->read_block(buf, c.offset, c.n);
            EXPECT_EQ(buf[0], 0xEE) << c.offset << "+" << c.n;
        }
        EXPECT_EQ(f.dirty_lines(), 0u);
        EXPECT_TRUE(f.services.internal_errors.empty());
    });
}

TEST(Storage, WritesMarkTheirLinesAndReachFlash)
{
    struct Case {
        uint16_t offset, n;
        uint32_t lines;
    };
    const Case cases[] = {
        {0, 1, 1}, {7, 2, 2}, {8, 8, 1}, {15352, 8, 1}, {100, 100, 13},
    };
    on_board([&] {
        for (const Case &c : cases) {
            StorageFixture f;
            uint8_t data[100];
            // The offset plus one keeps the first byte non-zero in these cases. A single zero
            // written to the empty store would equal the mirror and mark no line.
            fill(data, c.n, uint8_t(c.offset + 1));
            f.storage->write_block(c.offset, data, c.n);
            EXPECT_EQ(f.dirty_lines(), c.lines) << c.offset;
            f.storage->write_block(c.offset, data, c.n); // the same bytes again
            EXPECT_EQ(f.dirty_lines(), c.lines) << c.offset;
            // One millisecond per line is all the flush gets, so the storage thread must keep up
            // at least that pace.
            f.run_ms(c.lines);
            EXPECT_EQ(f.dirty_lines(), 0u) << c.offset;
            const std::vector<uint8_t> before = f.contents();
            f.reboot();
            EXPECT_EQ(f.contents(), before) << c.offset;
            f.storage->write_block(c.offset, data, c.n); // equal to what flash holds
            EXPECT_EQ(f.dirty_lines(), 0u) << c.offset;
        }
    });
}

TEST(Storage, FirstWriteComparesWithTheLoadedStore)
{
    // A write of zeros before anything was read must not be taken for a
    // write of bytes the (not yet loaded) mirror already holds.
    on_board([] {
        StorageFixture f;
        uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        f.storage->write_block(64, data, 8);
        f.run_ms(2);
        f.reboot();
        const uint8_t zeros[8] = {};
        f.storage->write_block(64, zeros, 8);
        f.run_ms(2);
        // The second reboot drops the mirror, so the read below shows what flash holds and not
        // what was last written to RAM.
        f.reboot();
        uint8_t out[8];
        f.storage->read_block(out, 64, 8);
        EXPECT_EQ(memcmp(out, zeros, 8), 0);
    });
}

TEST(Storage, LineRewrittenDuringItsFlushIsFlushedAgain)
{
    on_board([] {
        StorageFixture f;
        uint8_t first[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        uint8_t second[8] = {2, 2, 2, 2, 2, 2, 2, 2};
        f.storage->write_block(800, first, 8);
        bool rewritten = false;
        // Runs in the middle of the flash write, when the old bytes are already on their way. The
        // flag limits it to one rewrite; without it each flush would dirty the line again and the
        // second tick could not leave it clean.
        f.services.during_write = [&] {
            if (!rewritten) {
                rewritten = true;
                f.storage->write_block(800, second, 8);
            }
        };
        f.run_ms(1);
        EXPECT_TRUE(f.storage->line_dirty(100));
        f.run_ms(1);
        EXPECT_FALSE(f.storage->line_dirty(100));
        f.services.during_write = nullptr;
        f.reboot();
        uint8_t out[8];
        f.storage->read_block(out, 800, 8);
        EXPECT_EQ(memcmp(out, second, 8), 0);
    });
}

TEST(Storage, EraseClearsTheMirrorAndFlash)
{
    on_board([] {
        StorageFixture f;
        uint8_t data[16];
        fill(data, 16, 9);
        f.storage->write_block(4000, data, 16);
        f.run_ms(2);
        ASSERT_TRUE(f.storage->erase());
        uint8_t out[16];
        f.storage->read_block(out, 4000, 16);
        EXPECT_EQ(out[0], 0) << "reads see the erase at once";
        // The old bytes written again are a change, and reach flash.
        f.storage->write_block(4000, data, 16);
        EXPECT_EQ(f.dirty_lines(), 2u);
        f.run_ms(2);
        f.reboot();
        f.storage->read_block(out, 4000, 16);
        EXPECT_EQ(memcmp(out, data, 16), 0);
    });
}

TEST(Storage, UnwritableLineMakesItUnhealthy)
{
    on_board([] {
        StorageFixture f;
        uint8_t b;
        // Opens the store and lets it become healthy before the fault; otherwise the loop below
        // would end at once and fail the lower time limit.
        f.storage->read_block(&b, 0, 1);
        f.run_ms(1);
        f.services.armed = true; // no re-initialisation
        // Fails operations from the current count onwards, far more than the loop can use up, so
        // the flash does not recover during the test.
        f.board.model.fail_operations(f.board.model.operation_count(), 1000000);
        uint8_t data[8] = {7, 7, 7, 7, 7, 7, 7, 7};
        f.storage->write_block(0, data, 8);
        const uint32_t start_ms = f.services.millis();
        while (f.storage->healthy()) {
            f.run_ms(1);
            ASSERT_LT(f.services.millis() - start_ms, 3000u);
        }
        const uint32_t unhealthy_after_ms = f.services.millis() - start_ms;
        // Health is lost about 2 s after the line could no longer be written, with some slack for
        // ticks. The line stays dirty, so its data still counts as not saved.
        EXPECT_GE(unhealthy_after_ms, 1990u);
        EXPECT_LE(unhealthy_after_ms, 2100u);
        EXPECT_TRUE(f.storage->line_dirty(0));
    });
}

TEST(Storage, RepeatedFailuresReinitialiseWhileDisarmed)
{
    on_board([] {
        StorageFixture f(3);
        uint8_t data[64];
        fill(data, 64, 1);
        f.storage->write_block(0, data, 64);
        f.run_ms(6000); // past the first re-init interval
        // The flash fails for a while: five attempts, then a re-init that
        // fails too, then recovery.
        f.board.model.fail_operations(f.board.model.operation_count(), 12);
        // A new seed, since writing the same bytes again would mark no line and give the failing
        // flash nothing to do.
        fill(data, 64, 2);
        f.storage->write_block(0, data, 64);
        f.run_ms(20);
        EXPECT_NE(f.services.console_text.find("Storage: failed at 0:"), std::string::npos)
            << f.services.console_text;
        EXPECT_NE(f.services.console_text.find(" - re-init "), std::string::npos)
            << f.services.console_text;
        f.run_ms(6000);
        // The lines stayed in the mirror through the failures and the re-initialisation, and were
        // flushed once the flash worked again.
        EXPECT_EQ(f.dirty_lines(), 0u);
        EXPECT_TRUE(f.storage->healthy());
        const std::vector<uint8_t> before = f.contents();
        f.reboot();
        EXPECT_EQ(f.contents(), before);
    });
}

TEST(Storage, FoldWaitsForDisarm)
{
    on_board([] {
        StorageFixture f;
        uint8_t b;
        f.storage->read_block(&b, 0, 1);
        f.services.armed = true;
        // Keep changing lines until the log needs a fold.
        uint32_t i = 0;
        uint32_t stuck_since_ms = 0;
        // stuck_since_ms is 0 until more than 5 lines are dirty. With one line written per tick,
        // such a backlog means that flushing has stopped; the loop then goes on for 2100 ms, past
        // the 2 s after which health is lost.
        while (stuck_since_ms == 0 || f.services.millis() - stuck_since_ms < 2100) {
            uint8_t data[8];
            fill(data, 8, uint8_t(i));
            f.storage->write_block(uint16_t((i % 1000) * 8), data, 8);
            i++;
            f.run_ms(1);
            if (stuck_since_ms == 0 && f.dirty_lines() > 5) {
                stuck_since_ms = f.services.millis();
            }
            ASSERT_LT(i, 20000u);
        }
        EXPECT_FALSE(f.storage->healthy()) << "a refused fold shows after 2 s";
        // Taken while still armed, so a rise in the count can only come from after the disarm.
        const uint32_t erases = f.board.model.erase_count();
        f.services.armed = false;
        f.run_ms(1500);
        EXPECT_GT(f.board.model.erase_count(), erases) << "the fold ran";
        EXPECT_EQ(f.dirty_lines(), 0u);
        EXPECT_TRUE(f.storage->healthy());
        const std::vector<uint8_t> before = f.contents();
        f.reboot();
        EXPECT_EQ(f.contents(), before);
    });
}

TEST(Storage, UnusableFlashStopsTheSystem)
{
    on_board([] {
        StorageFixture f;
        f.board.model.fail_operations(0, 1000); // every erase fails
        uint8_t b;
        // The first read opens the store, and so meets the failing erase. The fixture records the
        // panic and returns, which lets the test look at its text.
        f.storage->read_block(&b, 0, 1);
        ASSERT_EQ(f.services.panics.size(), 1u);
        EXPECT_EQ(f.services.panics[0], "Unable to init flash storage");
    });
}

namespace {

// A card that takes every file; counts what was written.
class CountingFiles : public HK_StorageBackup::Files {
public:
    bool retry_mount() override { return true; }
    int mkdir(const char *) override { return 0; }
    // Fails as it would on a card with no earlier file; the backup then writes "0\r\n" ahead of
    // the copy.
    int read_file(const char *, uint8_t *, uint16_t) override { return -1; }
    int open_write(const char *path) override
    {
        paths.push_back(path);
        return 0;
    }
    int write(int, const void *, uint32_t n) override
    {
        bytes += n;
        return int(n);
    }
    void close(int) override {}
    uint32_t millis() override { return uint32_t(HK_HostKernel::now_us() / 1000); }
    // Sleeps on the simulated kernel, so millis() above moves on by the same time.
    void delay_ms(uint16_t ms) override { chThdSleepMilliseconds(ms); }

    std::vector<std::string> paths;
    uint32_t bytes = 0;
};

} // namespace

TEST(Storage, BacksUpToTheCardWhenOpened)
{
    struct Case {
        bool watchdog_armed;
        uint32_t bytes;
    };
    const Case cases[] = {
        {false, 3 + STORE}, // "0\r\n" then the copy
        {true, 0},          // a watchdog reset in flight: no time for the card
    };
    on_board([&] {
        for (const Case &c : cases) {
            CountingFiles files;
            HK_StorageBackup backup(files);
            StorageFixture f(1, &backup);
            // Must be set before the read below, because the backup runs when that read opens the
            // store.
            f.services.watchdog_armed = c.watchdog_armed;
            uint8_t b;
            f.storage->read_block(&b, 0, 1);
            EXPECT_EQ(files.bytes, c.bytes) << c.watchdog_armed;
            // A delay of 3000 ms is announced exactly when the backup goes ahead, and not when the
            // watchdog case skips it.
            const bool declared =
                std::find(f.services.expected_delays.begin(), f.services.expected_delays.end(),
                          3000u) != f.services.expected_delays.end();
            EXPECT_EQ(declared, !c.watchdog_armed);
        }
    });
}

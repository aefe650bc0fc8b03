// The flash sector log over the simulated chip: format, replay, sector
// switches and folds, and recovery from what power cuts and failed writes
// leave behind.
#include "tests/support/FlashTestBoard.hpp"

#include "platform/stm32/FlashRegisters.hpp"
#include "storage/HK_FlashStorage.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using hk_test::blocks_in;
using hk_test::FlashBlock;
using hk_test::FlashTestBoard;
using hk_test::LogFlash;
using hk_test::on_board;
using hk_test::program_raw;
using hk_test::sector_bytes;
using hk_test::sector_state;

namespace {

constexpr uint16_t STORE = HK_FlashStorage::STORAGE_SIZE;
constexpr uint8_t IN_USE = 0xFE, AVAILABLE = 0xFF, FULL = 0xFC;

// A chip, the callbacks and one log over a RAM image; reboot() builds a
// fresh log over a fresh image from what is on flash.
struct LogFixture {
    explicit LogFixture(uint32_t seed = 1) : board(seed) { reboot(); }

    bool reboot()
    {
        board.power_on();
        memset(image, 0xA5, sizeof(image)); // init must clear what it does not load
        log.reset(new HK_FlashStorage(image, hk_test::LOG_SECTOR_SIZE, flash));
        return log->init();
    }

    void fill(uint16_t offset, uint16_t n, uint8_t seed)
    {
        for (uint16_t i = 0; i < n; i++) {
            image[offset + i] = uint8_t(seed + i * 7);
        }
    }

    FlashTestBoard board;
    LogFlash flash;
    uint8_t image[STORE];
    std::unique_ptr<HK_FlashStorage> log;
};

// Appends 8-byte lines round the store until n blocks were written.
bool churn(LogFixture &f, uint32_t n, uint32_t seed)
{
    for (uint32_t i = 0; i < n; i++) {
        const uint16_t line = uint16_t((i * 37 + seed) % (STORE / 8));
        f.fill(uint16_t(line * 8), 8, uint8_t(i + seed));
        if (!f.log->write(uint16_t(line * 8), 8)) {
            return false;
        }
    }
    return true;
}

// Appends lines until the log refuses one; false when it never does.
bool churn_until_refused(LogFixture &f)
{
    for (uint32_t written = 0; written < 10000; written++) {
        if (!churn(f, 1, written)) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(FlashStorage, FreshChipStartsEmptyInSectorZero)
{
    on_board([&] {
        LogFixture f;
        EXPECT_EQ(sector_state(0), IN_USE);
        EXPECT_EQ(sector_state(1), AVAILABLE);
        EXPECT_EQ(f.log->current_sector(), 0);
        EXPECT_EQ(f.log->write_offset(), 4u);
        for (uint8_t b : f.image) {
            ASSERT_EQ(b, 0);
        }
    });
}

TEST(FlashStorage, WritesSplitIntoBlocks)
{
    on_board([&] {
        struct Case {
            uint16_t offset, length;
            bool ok;
            std::vector<FlashBlock> blocks; // all valid (state 0)
        };
        const Case cases[] = {
            {0, 8, true, {{0, 0, 1}}},
            {13, 8, true, {{0, 1, 1}, {0, 2, 1}}},  // straddles two lines
            {0, 100, true, {{0, 0, 8}, {0, 8, 5}}}, // 64 + 40 bytes
            {0, 64, true, {{0, 0, 8}}},
            {5, 64, true, {{0, 0, 8}, {0, 8, 1}}},
            {15352, 8, true, {{0, 1919, 1}}},  // last line
            {15300, 60, true, {{0, 1912, 8}}}, // last 64 bytes
            {100, 0, true, {}},
            {15360, 1, false, {}}, // past the store
            {15355, 8, false, {}},
        };
        for (const Case &c : cases) {
            LogFixture f;
            EXPECT_EQ(f.log->write(c.offset, c.length), c.ok) << c.offset << "+" << c.length;
            EXPECT_EQ(blocks_in(0), c.blocks) << c.offset << "+" << c.length;
        }
    });
}

TEST(FlashStorage, ReplayKeepsTheLastWriteOfALine)
{
    on_board([&] {
        LogFixture f;
        for (uint8_t v : {1, 2, 3}) {
            memset(&f.image[800], v, 8);
            ASSERT_TRUE(f.log->write(800, 8));
        }
        f.fill(8, 100, 9);
        ASSERT_TRUE(f.log->write(8, 100));
        uint8_t expected[STORE];
        memcpy(expected, f.image, STORE);
        ASSERT_TRUE(f.reboot());
        EXPECT_EQ(memcmp(f.image, expected, STORE), 0);
        EXPECT_EQ(f.image[800], 3);
    });
}

TEST(FlashStorage, BlocksAfterAnUnfinishedOneStillLoad)
{
    on_board([&] {
        struct Case {
            const char *what;
            std::vector<uint8_t> header; // what the cut left at offset 4
        };
        // Block 10, one unit, cut at different points of its write.
        const uint16_t writing = uint16_t(1 | (10 << 2));
        const Case cases[] = {
            {"header written, data not", {uint8_t(writing), uint8_t(writing >> 8)}},
            {"header torn, state still free", {uint8_t(writing | 3), 0xFF}},
        };
        for (const Case &c : cases) {
            LogFixture f;
            program_raw(0, 4, c.header);
            ASSERT_TRUE(f.reboot());
            memset(&f.image[16], 0x42, 8);
            ASSERT_TRUE(f.log->write(16, 8)) << c.what;
            ASSERT_TRUE(f.reboot()) << c.what;
            EXPECT_EQ(f.image[16], 0x42) << c.what;
            EXPECT_EQ(f.image[80], 0) << c.what;
        }
    });
}

TEST(FlashStorage, InconsistentHeadersEraseEverything)
{
    on_board([&] {
        struct Case {
            uint8_t state0, state1;
            bool kept;
        };
        const Case cases[] = {
            {IN_USE, IN_USE, false},   {FULL, FULL, false},  {IN_USE, AVAILABLE, true},
            {AVAILABLE, IN_USE, true}, {FULL, IN_USE, true},
        };
        for (const Case &c : cases) {
            LogFixture f;
            memset(&f.image[64], 0x77, 8);
            ASSERT_TRUE(f.log->write(64, 8));
            // Rebuild both sectors with the states asked for and the block.
            const std::vector<uint8_t> blocks = sector_bytes(0, 4, 64);
            ASSERT_TRUE(stm32_flash_erasepage(1) && stm32_flash_erasepage(2));
            const uint8_t states[2] = {c.state0, c.state1};
            for (uint8_t s = 0; s < 2; s++) {
                program_raw(s, 0, {states[s], 0x5B, 0x68, 0x51});
                if (states[s] != AVAILABLE) {
                    program_raw(s, 4, blocks);
                }
            }
            ASSERT_TRUE(f.reboot());
            EXPECT_EQ(f.image[64], c.kept ? 0x77 : 0) << int(c.state0) << "/" << int(c.state1);
        }
    });
}

TEST(FlashStorage, SectorCyclesKeepTheStore)
{
    on_board([&] {
        LogFixture f;
        // Enough lines for several switches and folds.
        ASSERT_TRUE(churn(f, 6000, 1));
        EXPECT_GE(f.board.model.erase_count(), 4u);
        uint8_t expected[STORE];
        memcpy(expected, f.image, STORE);
        ASSERT_TRUE(f.reboot());
        EXPECT_EQ(memcmp(f.image, expected, STORE), 0);
        EXPECT_TRUE(f.flash.internal_errors.empty());
    });
}

TEST(FlashStorage, FoldWaitsUntilErasingIsAllowed)
{
    on_board([&] {
        LogFixture f;
        f.flash.erase_allowed = false;
        ASSERT_TRUE(churn_until_refused(f));
        // The first fold goes into the blank sector and needs no erase; the
        // old sector cannot be erased, so the next fold must wait.
        EXPECT_EQ(sector_state(0), FULL);
        EXPECT_EQ(sector_state(1), IN_USE);
        EXPECT_FALSE(f.log->write_error());
        EXPECT_FALSE(churn(f, 1, 5));
        f.flash.erase_allowed = true;
        ASSERT_TRUE(churn(f, 1, 5)); // folds now, and erases the old sector
        EXPECT_EQ(sector_state(0), IN_USE);
        EXPECT_EQ(sector_state(1), AVAILABLE);
        uint8_t expected[STORE];
        memcpy(expected, f.image, STORE);
        ASSERT_TRUE(f.reboot());
        EXPECT_EQ(memcmp(f.image, expected, STORE), 0);
    });
}

TEST(FlashStorage, UnusableOtherSectorIsErasedByTheFold)
{
    on_board([&] {
        // The other sector turned unusable under the log.
        LogFixture f;
        program_raw(1, 0, {0x00, 0x00, 0x00, 0x00});
        ASSERT_TRUE(churn(f, 2000, 7));
        EXPECT_NE(sector_state(1), 0);
        uint8_t expected[STORE];
        memcpy(expected, f.image, STORE);
        ASSERT_TRUE(f.reboot());
        EXPECT_EQ(memcmp(f.image, expected, STORE), 0);
    });
}

TEST(FlashStorage, WriteErrorHoldsUntilReinitialised)
{
    on_board([&] {
        // Count the flash operations of the write that folds, in a twin.
        uint32_t fold_ops = 0, writes_before = 0;
        {
            LogFixture twin;
            while (twin.log->current_sector() == 0) {
                const uint32_t before = twin.board.model.operation_count();
                ASSERT_TRUE(churn(twin, 1, writes_before));
                fold_ops = twin.board.model.operation_count() - before;
                writes_before++;
            }
            writes_before--;
        }
        // The folding write: the copy, the old sector's header (full), the
        // new one's (in use), the erase (header cleared, erase, header),
        // then the block itself (header, two data words, header).
        const uint32_t in_use_header = fold_ops - 4 - 3 - 1;
        LogFixture f;
        for (uint32_t i = 0; i < writes_before; i++) {
            ASSERT_TRUE(churn(f, 1, i));
        }
        f.board.model.fail_operations(f.board.model.operation_count() + in_use_header, 1);
        EXPECT_FALSE(churn(f, 1, writes_before));
        EXPECT_TRUE(f.log->write_error());
        EXPECT_FALSE(churn(f, 1, 5));
        ASSERT_TRUE(f.log->re_initialise());
        EXPECT_FALSE(f.log->write_error());
        ASSERT_TRUE(churn(f, 50, 7));
        uint8_t expected[STORE];
        memcpy(expected, f.image, STORE);
        ASSERT_TRUE(f.reboot());
        EXPECT_EQ(memcmp(f.image, expected, STORE), 0);
    });
}

TEST(FlashStorage, FailedWriteIsSteppedOver)
{
    on_board([&] {
        struct Case {
            const char *what;
            uint32_t failing_op; // flash operation of the second block that fails
        };
        // A one-unit block is header (1 op), data (2 word ops), header (1 op).
        const Case cases[] = {
            {"first header", 0},
            {"data", 1},
            {"last data word", 2},
            {"final header", 3},
        };
        for (const Case &c : cases) {
            LogFixture f;
            memset(&f.image[0], 0x11, 8);
            ASSERT_TRUE(f.log->write(0, 8));
            memset(&f.image[8], 0x22, 8);
            f.board.model.fail_operations(f.board.model.operation_count() + c.failing_op, 1);
            EXPECT_FALSE(f.log->write(8, 8)) << c.what;
            memset(&f.image[16], 0x33, 8);
            ASSERT_TRUE(f.log->write(16, 8)) << c.what;
            ASSERT_TRUE(f.log->write(8, 8)) << c.what;
            ASSERT_TRUE(f.reboot()) << c.what;
            EXPECT_EQ(f.image[0], 0x11) << c.what;
            EXPECT_EQ(f.image[8], 0x22) << c.what;
            EXPECT_EQ(f.image[16], 0x33) << c.what;
        }
    });
}

// What an interrupted sector switch or fold leaves: the store loads
// completely and the log ends with one sector in use, the other available.
TEST(FlashStorage, InterruptedSwitchesLoadCompletely)
{
    on_board([&] {
        struct Case {
            const char *what;
            void (*leave)(); // turns a log in sector 0 into what the cut left
            uint8_t state0, state1;
        };
        const Case cases[] = {
            {"old sector marked full, the other not yet in use",
             [] {
                 program_raw(0, 0, {FULL, 0x5B, 0x68, 0x51});
             },
             AVAILABLE, IN_USE},
            {"store copied to sector 1, erase of sector 0 cut after its header",
             [] {
                 program_raw(1, 0, {IN_USE, 0x5B, 0x68, 0x51});
                 program_raw(1, 4, sector_bytes(0, 4, 1020));
                 program_raw(0, 0, {0x00, 0x00, 0x00, 0x00});
             },
             AVAILABLE, IN_USE},
        };
        for (const Case &c : cases) {
            LogFixture f;
            f.fill(0, 512, 3);
            ASSERT_TRUE(f.log->write(0, 512));
            uint8_t expected[STORE];
            memcpy(expected, f.image, STORE);
            c.leave();
            for (int boot = 0; boot < 2; boot++) {
                ASSERT_TRUE(f.reboot()) << c.what;
                EXPECT_EQ(memcmp(f.image, expected, STORE), 0) << c.what << ", boot " << boot;
            }
            EXPECT_EQ(sector_state(0), c.state0) << c.what;
            EXPECT_EQ(sector_state(1), c.state1) << c.what;
        }
    });
}

TEST(FlashStorage, SkippedBlockPastTheSectorEndLeavesItFull)
{
    on_board([&] {
        LogFixture f;
        // A run of skipped 8-unit headers; the last one reaches past the end.
        const uint16_t h = uint16_t(1 | (3 << 2) | (7 << 13));
        for (uint32_t off = 4; off < hk_test::LOG_SECTOR_SIZE - 2; off += 66) {
            program_raw(0, off, {uint8_t(h), uint8_t(h >> 8)});
        }
        ASSERT_TRUE(f.reboot());
        EXPECT_LE(f.log->write_offset(), hk_test::LOG_SECTOR_SIZE);
        memset(&f.image[40], 0x5A, 8);
        ASSERT_TRUE(f.log->write(40, 8)); // goes to the other sector
        EXPECT_EQ(f.log->current_sector(), 1);
        ASSERT_TRUE(f.reboot());
        EXPECT_EQ(f.image[40], 0x5A);
    });
}

// Re-initialising after write failures: a power cut at any of its flash
// operations leaves every line with its old or its new content, never an
// empty store (the copy goes in block by block, like ordinary flushing).
TEST(FlashStorage, ReinitialiseSurvivesAPowerCutAnywhere)
{
    on_board([&] {
        uint8_t old_content[STORE], new_content[STORE];
        uint32_t ops = 0;
        {
            // Count the operations of one undisturbed re-initialisation.
            LogFixture f;
            ASSERT_TRUE(churn(f, 300, 3));
            memcpy(old_content, f.image, STORE);
            f.fill(2000, 64, 99); // in RAM only, as after failed writes
            memcpy(new_content, f.image, STORE);
            const uint32_t before = f.board.model.operation_count();
            ASSERT_TRUE(f.log->re_initialise());
            ops = f.board.model.operation_count() - before;
        }
        ASSERT_GT(ops, 10u);
        for (uint32_t cut = 0; cut < ops; cut += (cut < 40 || ops - cut < 40) ? 1 : 17) {
            LogFixture f(cut + 1);
            ASSERT_TRUE(churn(f, 300, 3));
            f.fill(2000, 64, 99);
            f.board.model.cut_power_at(f.board.model.operation_count() + cut);
            (void)f.log->re_initialise();
            ASSERT_TRUE(f.reboot()) << "cut at " << cut;
            for (uint32_t line = 0; line < STORE / 8; line++) {
                const bool is_old = memcmp(&f.image[line * 8], &old_content[line * 8], 8) == 0;
                const bool is_new = memcmp(&f.image[line * 8], &new_content[line * 8], 8) == 0;
                ASSERT_TRUE(is_old || is_new)
                    << "line " << line << ", cut at " << cut << " of " << ops;
            }
        }
    });
}

TEST(FlashStorage, FailedStartUpFoldKeepsTheFullSector)
{
    on_board([] {
        LogFixture f;
        f.fill(0, 512, 3);
        ASSERT_TRUE(f.log->write(0, 512));
        uint8_t expected[STORE];
        memcpy(expected, f.image, STORE);
        program_raw(0, 0, {FULL, 0x5B, 0x68, 0x51}); // a fold was due
        // The first program of the copy, after the new sector's header, fails.
        f.board.model.fail_operations(f.board.model.operation_count() + 1, 1);
        ASSERT_TRUE(f.reboot());
        EXPECT_EQ(memcmp(f.image, expected, STORE), 0);
        EXPECT_EQ(sector_state(0), FULL) << "the only complete copy stays";
        ASSERT_TRUE(f.reboot()); // the flash works again: the fold completes
        EXPECT_EQ(memcmp(f.image, expected, STORE), 0);
        EXPECT_EQ(sector_state(0), AVAILABLE);
        EXPECT_EQ(sector_state(1), IN_USE);
    });
}

// A power cut at any flash operation of a fold, on stores filled to several
// levels up to every chunk with random non-zero data: the next boot reads
// every line back as old or new, and the log takes writes again, through
// further folds.
TEST(FlashStorage, FoldSurvivesAPowerCutAnywhereAtEveryFillLevel)
{
    on_board([] {
        constexpr uint16_t CHUNKS = STORE / 64;
        for (uint16_t filled : {40, 125, 180, 240}) {
            // The filled chunks, spread over the store, and lines within them.
            std::vector<uint16_t> lines;
            for (uint16_t i = 0; i < filled; i++) {
                const uint16_t chunk = uint16_t(uint32_t(i) * CHUNKS / filled);
                for (uint16_t l = 0; l < 8; l++) {
                    lines.push_back(uint16_t(chunk * 8 + l));
                }
            }
            // Fills the store, then appends random lines; true once a write
            // has moved the log to another sector.
            struct Run {
                LogFixture &f;
                const std::vector<uint16_t> &lines;
                std::mt19937 rng{11};
                bool fill()
                {
                    for (uint16_t line : lines) {
                        for (uint8_t i = 0; i < 8; i++) {
                            f.image[line * 8 + i] = uint8_t(1 + rng() % 255);
                        }
                    }
                    for (uint16_t c = 0; c < CHUNKS; c++) {
                        if (!f.log->write(uint16_t(c * 64), 64)) {
                            return false;
                        }
                    }
                    return true;
                }
                bool append()
                {
                    const uint16_t line = lines[rng() % lines.size()];
                    for (uint8_t i = 0; i < 8; i++) {
                        f.image[line * 8 + i] = uint8_t(1 + rng() % 255);
                    }
                    return f.log->write(uint16_t(line * 8), 8);
                }
            };
            // An undisturbed twin finds the write that folds (it ends in an
            // erase) and its operations.
            uint32_t appends_before = 0, fold_ops = 0;
            {
                LogFixture twin;
                Run run{twin, lines};
                ASSERT_TRUE(run.fill());
                for (;;) {
                    const uint32_t erases = twin.board.model.erase_count();
                    const uint32_t before = twin.board.model.operation_count();
                    ASSERT_TRUE(run.append());
                    if (twin.board.model.erase_count() != erases) {
                        fold_ops = twin.board.model.operation_count() - before;
                        break;
                    }
                    appends_before++;
                }
            }
            ASSERT_GT(fold_ops, uint32_t(filled) * 10);
            for (uint32_t cut = 0; cut < fold_ops;
                 cut += (cut < 30 || fold_ops - cut < 30) ? 1 : 23) {
                LogFixture f(cut + 1);
                Run run{f, lines};
                ASSERT_TRUE(run.fill());
                for (uint32_t i = 0; i < appends_before; i++) {
                    ASSERT_TRUE(run.append());
                }
                uint8_t old_content[STORE];
                memcpy(old_content, f.image, STORE);
                f.board.model.cut_power_at(f.board.model.operation_count() + cut);
                (void)run.append();
                uint8_t new_content[STORE];
                memcpy(new_content, f.image, STORE);
                const std::string where = std::to_string(filled) + " chunks, cut at " +
                                          std::to_string(cut) + " of " + std::to_string(fold_ops);
                ASSERT_TRUE(f.reboot()) << where;
                for (uint32_t line = 0; line < STORE / 8; line++) {
                    const bool is_old = memcmp(&f.image[line * 8], &old_content[line * 8], 8) == 0;
                    const bool is_new = memcmp(&f.image[line * 8], &new_content[line * 8], 8) == 0;
                    ASSERT_TRUE(is_old || is_new) << "line " << line << ", " << where;
                }
                // Writing goes on, through two more folds.
                uint8_t folds = 0;
                for (uint32_t i = 0; folds < 2; i++) {
                    const uint8_t sector = f.log->current_sector();
                    ASSERT_TRUE(run.append()) << "append " << i << ", " << where;
                    folds = uint8_t(folds + (f.log->current_sector() != sector));
                }
                uint8_t expected[STORE];
                memcpy(expected, f.image, STORE);
                ASSERT_TRUE(f.reboot()) << where;
                ASSERT_EQ(memcmp(f.image, expected, STORE), 0) << where;
                ASSERT_TRUE(f.flash.internal_errors.empty()) << where;
            }
        }
    });
}

// Earlier firmware switched to the other sector and folded into a reserve
// there; a cut fold left the newer sector holding lines of its own and a
// partial copy, without room to copy again. Such a log must load whole and
// take writes again, whether the lines only the full sector holds still
// fit beside the others or not.
TEST(FlashStorage, LogLeftByAnInterruptedReserveFoldRecovers)
{
    on_board([] {
        // A valid block of 8 units carrying bytes from the given image.
        auto block = [](const uint8_t *image, uint16_t chunk) {
            const uint16_t h = uint16_t(0 | ((chunk * 8) << 2) | (7 << 13));
            std::vector<uint8_t> b = {uint8_t(h), uint8_t(h >> 8)};
            b.insert(b.end(), image + chunk * 64, image + chunk * 64 + 64);
            return b;
        };
        struct Case {
            const char *what;
            uint16_t copied;        // chunks of the partial copy in sector 1
            uint32_t filler_lines;  // 8-byte line blocks of sector 1 besides
            uint8_t state0, state1; // after the first boot
        };
        const Case cases[] = {
            // The missing lines go into sector 1, then sector 0 may go.
            {"room for the missing lines", 100, 40, AVAILABLE, IN_USE},
            // Rebuilt from the mirror in sector 0.
            {"no room left", 200, 900, IN_USE, AVAILABLE},
        };
        for (const Case &c : cases) {
            LogFixture f;
            std::mt19937 rng(5);
            uint8_t older[STORE], newer[STORE];
            for (uint32_t i = 0; i < STORE; i++) {
                older[i] = uint8_t(1 + rng() % 255);
                newer[i] = older[i];
            }
            ASSERT_TRUE(stm32_flash_erasepage(1) && stm32_flash_erasepage(2));
            program_raw(0, 0, {FULL, 0x5B, 0x68, 0x51});
            uint32_t at = 4;
            for (uint16_t chunk = 0; chunk < STORE / 64; chunk++) {
                program_raw(0, at, block(older, chunk));
                at += 66;
            }
            // Sector 1: lines changed since the switch, then the partial copy.
            program_raw(1, 0, {IN_USE, 0x5B, 0x68, 0x51});
            at = 4;
            for (uint32_t i = 0; i < c.filler_lines; i++) {
                const uint16_t line = uint16_t((i * 53) % (STORE / 8));
                newer[line * 8] = uint8_t(i);
                const uint16_t h = uint16_t(0 | (line << 2));
                std::vector<uint8_t> b = {uint8_t(h), uint8_t(h >> 8)};
                b.insert(b.end(), newer + line * 8, newer + line * 8 + 8);
                program_raw(1, at, b);
                at += 10;
            }
            for (uint16_t chunk = 0; chunk < c.copied && at + 66 <= hk_test::LOG_SECTOR_SIZE;
                 chunk++) {
                program_raw(1, at, block(newer, chunk));
                at += 66;
            }
            ASSERT_TRUE(f.reboot()) << c.what;
            ASSERT_EQ(memcmp(f.image, newer, STORE), 0) << c.what;
            EXPECT_EQ(sector_state(0), c.state0) << c.what;
            EXPECT_EQ(sector_state(1), c.state1) << c.what;
            for (uint32_t i = 0; i < 200; i++) {
                f.fill(uint16_t((i * 97) % (STORE / 8) * 8), 8, uint8_t(i));
                ASSERT_TRUE(f.log->write(uint16_t((i * 97) % (STORE / 8) * 8), 8))
                    << c.what << " " << i;
            }
            uint8_t expected[STORE];
            memcpy(expected, f.image, STORE);
            ASSERT_TRUE(f.reboot()) << c.what;
            EXPECT_EQ(memcmp(f.image, expected, STORE), 0) << c.what;
        }
    });
}

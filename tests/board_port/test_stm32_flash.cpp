// The board's flash controller functions over the simulated chip.
#include "board_port/stm32_flash.hpp"

#include "platform/stm32/host/FlashHardware.hpp"
#include "sim/board/FlashModel.hpp"
#include "tests/support/FlashTestBoard.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using hk_test::on_board;

// A fresh chip attached as the board's flash.
struct Board : hk_test::FlashTestBoard {
    uint64_t elapsed_us(uint64_t since) const { return HK_HostKernel::now_us() - since; }
};

constexpr uint32_t PAGE1 = 0x08004000;

} // namespace

TEST(Stm32Flash, PageTable)
{
    on_board([&] {
        Board b;
        struct Case {
            uint32_t page, addr, size;
            bool erased;
        };
        // A fresh chip reads as erased. Page 11 ends at 0x080E0000 + 0x20000 = 0x08100000, the end
        // of the array. Numbers from 12 up give address 0 and size 0 and don't count as erased, so
        // a caller can't take them for usable pages.
        const Case cases[] = {
            {0, 0x08000000, 16384, true},
            {1, 0x08004000, 16384, true},
            {4, 0x08010000, 65536, true},
            {11, 0x080E0000, 131072, true},
            {12, 0, 0, false},
            {200, 0, 0, false},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(stm32_flash_getpageaddr(c.page), c.addr) << c.page;
            EXPECT_EQ(stm32_flash_getpagesize(c.page), c.size) << c.page;
            EXPECT_EQ(stm32_flash_ispageerased(c.page), c.erased) << c.page;
        }
        EXPECT_EQ(stm32_flash_getnumpages(), 12u);
        EXPECT_FALSE(stm32_flash_erasepage(12));
    });
}

TEST(Stm32Flash, WriteChecksAndVerifies)
{
    on_board([&] {
        struct Case {
            const char *what;
            uint32_t addr;
            uint32_t count;
            bool hsi;
            bool ok;
        };
        // Counts and addresses must be even. Ten bytes make two words and a half-word, while
        // starting at PAGE1 + 2 needs a half-word to reach word alignment, then a word, then
        // another half-word. The row past the end starts 8 bytes before it and would overrun by 2.
        const Case cases[] = {
            {"words then half-word", PAGE1, 10, true, true},
            {"half-word first", PAGE1 + 2, 8, true, true},
            {"odd count", PAGE1, 7, true, false},
            {"odd address", PAGE1 + 1, 8, true, false},
            {"past the end", 0x08100000 - 8, 10, true, false},
            {"below the array", 0x07FFFFF0, 8, true, false},
            {"oscillator off", PAGE1, 8, false, false},
        };
        const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        for (const Case &c : cases) {
            // A new chip for each row, so no row writes over bytes an earlier one programmed.
            Board b;
            b.model.set_hsi_ready(c.hsi);
            EXPECT_EQ(stm32_flash_write(c.addr, data, c.count), c.ok) << c.what;
            if (c.ok) {
                EXPECT_EQ(memcmp(stm32::flash_memory(c.addr), data, c.count), 0) << c.what;
            }
            // Checked for refused writes too: no way out of the function may leave the controller
            // unlocked.
            EXPECT_TRUE(stm32::flash_reg_read(stm32::FlashReg::CR) & stm32::FLASH_CR_LOCK)
                << c.what;
        }
    });
}

TEST(Stm32Flash, ReadBackCatchesAnAttemptToSetBits)
{
    on_board([&] {
        Board b;
        const uint8_t first[4] = {0xF0, 0xF0, 0xF0, 0xF0};
        const uint8_t cleared[4] = {0x00, 0xF0, 0xF0, 0xF0};
        // Programming can turn ones into zeros but not back. 0xF0 to 0x00 works, whereas 0xF0 to
        // 0xFF would need the low four bits set; the cell keeps its zeros and the comparison after
        // the write fails. Only an erase sets bits again.
        const uint8_t set[4] = {0xFF, 0xF0, 0xF0, 0xF0};
        EXPECT_TRUE(stm32_flash_write(PAGE1, first, 4));
        EXPECT_TRUE(stm32_flash_write(PAGE1, cleared, 4)) << "clearing more bits works";
        EXPECT_FALSE(stm32_flash_write(PAGE1, set, 4));
    });
}

TEST(Stm32Flash, EraseTakesTimeAndCountsAsRecent)
{
    on_board([&] {
        Board b;
        // Erased flash reads as 0xFF, so zeros make sure the page no longer counts as erased.
        const uint8_t data[4] = {0, 0, 0, 0};
        ASSERT_TRUE(stm32_flash_write(PAGE1, data, 4));
        EXPECT_FALSE(stm32_flash_ispageerased(1));
        EXPECT_FALSE(stm32_flash_recent_erase());
        const uint64_t start = HK_HostKernel::now_us();
        EXPECT_TRUE(stm32_flash_erasepage(1));
        EXPECT_TRUE(stm32_flash_ispageerased(1));
        EXPECT_GE(b.elapsed_us(start), sim::FlashModel::erase_us(1)) << "the erase passes time";
        EXPECT_TRUE(stm32_flash_recent_erase());
        // The two sleeps bracket the window: an erase still counts as recent after 2990 ms and no
        // longer does after 3010 ms, which puts the limit at about three seconds.
        chThdSleepMilliseconds(2990);
        EXPECT_TRUE(stm32_flash_recent_erase());
        chThdSleepMilliseconds(20);
        EXPECT_FALSE(stm32_flash_recent_erase());
        // The data cache is back on after the erase.
        EXPECT_TRUE(stm32::flash_reg_read(stm32::FlashReg::ACR) & stm32::FLASH_ACR_DCEN);
    });
}

TEST(Stm32Flash, KeepUnlocked)
{
    on_board([&] {
        Board b;
        // Unlocks at once and makes later writes skip their usual relock, as the check after the
        // write shows. It must be paired with a call passing false, which locks the controller
        // again straight away.
        stm32_flash_keep_unlocked(true);
        EXPECT_FALSE(stm32::flash_reg_read(stm32::FlashReg::CR) & stm32::FLASH_CR_LOCK);
        const uint8_t data[4] = {1, 2, 3, 4};
        EXPECT_TRUE(stm32_flash_write(PAGE1, data, 4));
        EXPECT_FALSE(stm32::flash_reg_read(stm32::FlashReg::CR) & stm32::FLASH_CR_LOCK);
        stm32_flash_keep_unlocked(false);
        EXPECT_TRUE(stm32::flash_reg_read(stm32::FlashReg::CR) & stm32::FLASH_CR_LOCK);
    });
}

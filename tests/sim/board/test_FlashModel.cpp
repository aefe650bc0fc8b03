// The simulated flash chip: geometry, erase and AND-programming semantics,
// the controller's lock and busy flag, time, fault injection and the image
// file.
#include "sim/board/FlashModel.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

using stm32::FlashReg;

namespace {

// Adds up the time the model reports, so a test can measure an operation's length without really
// waiting for it.
struct Clock : sim::FlashModel::Clock {
    uint64_t us = 0;
    void pass_us(uint32_t n) override { us += n; }
};

// The order of the two keys matters: a wrong one keeps the controller locked until restart(), as
// ControllerRefusesOutOfSequenceAccess checks.
void unlock(sim::FlashModel &m)
{
    m.reg_write(FlashReg::KEYR, stm32::FLASH_KEY1);
    m.reg_write(FlashReg::KEYR, stm32::FLASH_KEY2);
}

void wait_idle(sim::FlashModel &m)
{
    // There is no timeout, so a busy flag that never clears hangs the test. The flag must also
    // clear for a cut or failed operation, since those tests wait here too.
    while (m.reg_read(FlashReg::SR) & stm32::FLASH_SR_BSY) {
    }
}

// The caller must have unlocked the controller. Errors are not checked here; tests read SR or the
// memory afterwards.
void program32(sim::FlashModel &m, uint32_t addr, uint32_t v)
{
    m.reg_write(FlashReg::CR, stm32::FLASH_CR_PG | stm32::FLASH_CR_PSIZE_X32);
    m.program(addr, v, 4);
    wait_idle(m);
}

void erase(sim::FlashModel &m, uint8_t sector)
{
    const uint32_t cr = stm32::FLASH_CR_SER | (uint32_t(sector) << stm32::FLASH_CR_SNB_SHIFT) |
                        stm32::FLASH_CR_PSIZE_X32;
    // The sector and mode are set first, and a second write with STRT added starts the erase. This
    // replaces the whole register, so PG from an earlier program32 is cleared.
    m.reg_write(FlashReg::CR, cr);
    m.reg_write(FlashReg::CR, cr | stm32::FLASH_CR_STRT);
    wait_idle(m);
}

uint32_t word_at(sim::FlashModel &m, uint32_t addr)
{
    const uint8_t *p = m.memory(addr);
    // Lowest address is the least significant byte: bytes 78 56 34 12 give 0x12345678.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Start of sector 1, 16384 bytes above the flash base; its last word is at PAGE1 + 16380.
constexpr uint32_t PAGE1 = 0x08004000;

} // namespace

TEST(FlashModel, Geometry)
{
    struct Case {
        uint8_t sector;
        uint32_t address, size;
    };
    // Sectors 5 to 11 are 128 KiB each, so sector 11 starts at 0x08020000 + 6 * 0x20000 =
    // 0x080E0000. Sector 12 is past the end and gives zero for both values.
    const Case cases[] = {
        {0, 0x08000000, 16384},  {3, 0x0800C000, 16384},   {4, 0x08010000, 65536},
        {5, 0x08020000, 131072}, {11, 0x080E0000, 131072}, {12, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sim::FlashModel::sector_address(c.sector), c.address) << int(c.sector);
        EXPECT_EQ(sim::FlashModel::sector_size(c.sector), c.size) << int(c.sector);
    }
}

TEST(FlashModel, ProgrammingAndsAndEraseRestores)
{
    Clock clock;
    sim::FlashModel m(&clock);
    EXPECT_EQ(word_at(m, PAGE1), 0xFFFFFFFFu);
    unlock(m);
    program32(m, PAGE1, 0x51685BFE);
    program32(m, PAGE1, 0x51685BFC); // clears one more bit
    EXPECT_EQ(word_at(m, PAGE1), 0x51685BFCu);
    program32(m, PAGE1, 0xFFFFFFFF); // cannot set bits, is not refused either
    EXPECT_EQ(word_at(m, PAGE1), 0x51685BFCu);
    EXPECT_EQ(m.reg_read(FlashReg::SR) & stm32::FLASH_SR_ERRORS, 0u);
    const uint64_t before = clock.us;
    erase(m, 1);
    EXPECT_EQ(word_at(m, PAGE1), 0xFFFFFFFFu);
    // Exact equality means that the register writes and the busy polling add no time beyond the
    // erase itself.
    EXPECT_EQ(clock.us - before, sim::FlashModel::erase_us(1));
    EXPECT_GE(sim::FlashModel::erase_us(1), 100000u);
}

TEST(FlashModel, ControllerRefusesOutOfSequenceAccess)
{
    struct Case {
        const char *what;
        bool unlock;
        uint32_t cr;
        uint8_t size;
        uint32_t addr;
        uint32_t error;
    };
    const Case cases[] = {
        {"locked", false, stm32::FLASH_CR_PG | stm32::FLASH_CR_PSIZE_X32, 4, PAGE1,
         stm32::FLASH_SR_PGSERR},
        {"no PG", true, stm32::FLASH_CR_PSIZE_X32, 4, PAGE1, stm32::FLASH_SR_PGSERR},
        {"size against PSIZE", true, stm32::FLASH_CR_PG | stm32::FLASH_CR_PSIZE_X32, 2, PAGE1,
         stm32::FLASH_SR_PGPERR},
        {"misaligned", true, stm32::FLASH_CR_PG | stm32::FLASH_CR_PSIZE_X32, 4, PAGE1 + 2,
         stm32::FLASH_SR_PGAERR},
    };
    for (const Case &c : cases) {
        // A new model for each case, so that neither error flags nor the lock state carry over.
        sim::FlashModel m(nullptr);
        if (c.unlock) {
            unlock(m);
        }
        m.reg_write(FlashReg::CR, c.cr);
        m.program(c.addr, 0, c.size);
        EXPECT_EQ(m.reg_read(FlashReg::SR) & stm32::FLASH_SR_ERRORS, c.error) << c.what;
        // The misaligned case is rounded down from PAGE1 + 2 to PAGE1. The refused value was 0, so
        // even a partial write would show as cleared bits.
        EXPECT_EQ(word_at(m, c.addr & ~3u), 0xFFFFFFFFu) << c.what;
    }
    sim::FlashModel m(nullptr);
    m.reg_write(FlashReg::KEYR, stm32::FLASH_KEY2); // wrong order
    m.reg_write(FlashReg::KEYR, stm32::FLASH_KEY1);
    m.reg_write(FlashReg::KEYR, stm32::FLASH_KEY2);
    EXPECT_TRUE(m.reg_read(FlashReg::CR) & stm32::FLASH_CR_LOCK) << "until the next reset";
    m.restart();
    unlock(m);
    EXPECT_FALSE(m.reg_read(FlashReg::CR) & stm32::FLASH_CR_LOCK);
}

TEST(FlashModel, PowerCutTearsTheOperationAndStopsTheChip)
{
    // The seed varies the tear, so the torn word's value is not checked, only that it stays the
    // same after restart().
    for (uint32_t seed = 1; seed < 40; seed++) {
        sim::FlashModel m(nullptr, seed);
        unlock(m);
        program32(m, PAGE1, 0x00000000);
        // Operations are numbered from 0, so the current count is the number of the next one. Here
        // one program has been done, and operation 1, the program below, is cut.
        m.cut_power_at(m.operation_count());
        program32(m, PAGE1 + 4, 0x00000000);
        const uint32_t torn = word_at(m, PAGE1 + 4);
        program32(m, PAGE1 + 8, 0x00000000); // no power: nothing happens
        EXPECT_FALSE(m.powered());
        EXPECT_EQ(word_at(m, PAGE1), 0u);
        EXPECT_EQ(word_at(m, PAGE1 + 8), 0xFFFFFFFFu);
        m.restart();
        EXPECT_EQ(word_at(m, PAGE1 + 4), torn) << "the tear stays after power returns";
        EXPECT_TRUE(m.reg_read(FlashReg::CR) & stm32::FLASH_CR_LOCK);

        // A cut erase has reached only the lowest part of the sector.
        unlock(m);
        // Marks the last word of the sector with 0. Finding it still 0 after the cut shows that
        // the erase did not get that far.
        program32(m, PAGE1 + 16380, 0);
        m.cut_power_at(m.operation_count());
        erase(m, 1);
        EXPECT_EQ(word_at(m, PAGE1 + 16380), 0u) << seed;
    }
}

TEST(FlashModel, CutAtAChosenErase)
{
    sim::FlashModel m(nullptr, 7);
    unlock(m);
    // Counts erases only, from 0; the programs in between do not move the number.
    m.cut_power_at_erase(1);
    program32(m, PAGE1, 0);
    erase(m, 1); // erase 0: whole
    EXPECT_TRUE(m.powered());
    EXPECT_EQ(word_at(m, PAGE1), 0xFFFFFFFFu);
    program32(m, PAGE1 + 16380, 0);
    erase(m, 1); // erase 1: cut
    EXPECT_FALSE(m.powered());
    EXPECT_EQ(word_at(m, PAGE1 + 16380), 0u);
    // The cut erase is counted as well as the whole one.
    EXPECT_EQ(m.erase_count(), 2u);
}

TEST(FlashModel, FailedOperationsLeaveFlashUnchanged)
{
    sim::FlashModel m(nullptr);
    unlock(m);
    program32(m, PAGE1, 0x12345678);
    // Covers the next two operations, numbers 1 and 2: the program and the erase below. Failed
    // operations use up their numbers, so the later program is number 3 and works.
    m.fail_operations(m.operation_count(), 2);
    program32(m, PAGE1 + 4, 0);
    erase(m, 1);
    EXPECT_TRUE(m.reg_read(FlashReg::SR) & stm32::FLASH_SR_OPERR);
    EXPECT_EQ(word_at(m, PAGE1), 0x12345678u);
    EXPECT_EQ(word_at(m, PAGE1 + 4), 0xFFFFFFFFu);
    program32(m, PAGE1 + 4, 0);
    EXPECT_EQ(word_at(m, PAGE1 + 4), 0u) << "only the chosen operations fail";
}

TEST(FlashModel, ImageFilePersists)
{
    char dir[] = "/tmp/hk_flash_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/flash.bin";
    std::string error;
    {
        // The inner scope destroys this model before the next one opens the same path, so the
        // value read there must come from the file.
        sim::FlashModel m(nullptr);
        ASSERT_TRUE(m.open(path, error)) << error;
        EXPECT_EQ(word_at(m, PAGE1), 0xFFFFFFFFu) << "a new image starts erased";
        unlock(m);
        program32(m, PAGE1, 0xCAFE0000);
    }
    {
        sim::FlashModel m(nullptr);
        ASSERT_TRUE(m.open(path, error)) << error;
        EXPECT_EQ(word_at(m, PAGE1), 0xCAFE0000u);
    }
    // Mode "w" empties the valid image first, leaving a file of five bytes.
    FILE *f = fopen(path.c_str(), "w");
    fputs("short", f);
    fclose(f);
    sim::FlashModel m(nullptr);
    EXPECT_FALSE(m.open(path, error));
    EXPECT_NE(error.find("is not"), std::string::npos) << error;
    EXPECT_EQ(word_at(m, PAGE1), 0xFFFFFFFFu) << "keeps its own array";
    unlink(path.c_str());
    rmdir(dir);
}

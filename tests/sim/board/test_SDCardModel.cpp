/*
 * Runs the MMC/SD block driver against a simulated card, with the SPI bus between them replaced by
 * direct calls. Each hook the driver calls becomes a select, a clock change or a byte exchange on
 * the card of the current bench, so commands, data and error replies pass through the real driver
 * code. A test opens an image file on the card, connects the driver, then reads and writes
 * 512-byte blocks. The image outlives the bench's connection, which lets the tests tell a lost
 * link from lost data.
 */
#include "sim/board/SDCardModel.hpp"

#include "platform/mmc/HK_MMC.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The card driver wired straight to the card model, with a bus clock that
// follows the driver's low- and high-speed starts.
struct Bench {
    sim::SDCardModel card;
    MMCDriver mmc;
    uint8_t buffer[16];
    uint32_t low_hz = 400000;
    uint32_t high_hz = 25000000;
    std::vector<uint32_t> starts_hz;

    // The hooks are plain functions whose driver argument doesn't lead to the card, so they find
    // it here. The newest Bench takes over: once a second one exists, the first one's driver would
    // talk to the second one's card.
    static Bench *current;

    static void start(MMCDriver *m, const void *cfg)
    {
        // The address of the config decides the speed, not the value it holds, so low_cfg and
        // high_cfg must stay separate objects.
        const uint32_t hz = cfg == m->config->lscfg ? current->low_hz : current->high_hz;
        current->starts_hz.push_back(hz);
        current->card.set_clock_hz(hz);
    }
    static void nothing(MMCDriver *) {}
    static void select(MMCDriver *) { current->card.select(true); }
    static void unselect(MMCDriver *) { current->card.select(false); }
    static void ignore(MMCDriver *, uint32_t n)
    {
        // The clocks run with the card deselected; an SD card in SPI mode expects such idle clocks
        // before its first command.
        current->card.select(false);
        for (uint32_t i = 0; i < n; i++) {
            current->card.exchange(0xFF);
        }
    }
    static void send(MMCDriver *, uint32_t n, const uint8_t *buf)
    {
        for (uint32_t i = 0; i < n; i++) {
            current->card.exchange(buf[i]);
        }
    }
    static void receive(MMCDriver *, uint32_t n, uint8_t *buf)
    {
        for (uint32_t i = 0; i < n; i++) {
            // SPI moves a byte each way at once, so reading means sending; 0xFF keeps the data
            // line at its idle high level.
            buf[i] = current->card.exchange(0xFF);
        }
    }

    MMCSpiHooks hooks{start, nothing, nothing, nothing, select, unselect, ignore, send, receive};
    const uint8_t low_cfg = 0, high_cfg = 1;
    MMCConfig config{nullptr, &low_cfg, &high_cfg, &hooks};

    Bench()
    {
        current = this;
        mmcObjectInit(&mmc, buffer);
        mmcStart(&mmc, &config);
    }
    ~Bench() { current = nullptr; }
};
Bench *Bench::current = nullptr;

class SDCardModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep parallel runs and neighbouring tests off each other's
        // image.
        image = ::testing::TempDir() + "hk_sdmodel_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
        // A file left under this name would be opened as it is instead of being created and
        // formatted.
        unlink(image.c_str());
    }
    void TearDown() override { unlink(image.c_str()); }

    std::string image;
};

} // namespace

TEST_F(SDCardModelTest, NewImageIsFormattedAndSized)
{
    Bench b;
    std::string error;
    EXPECT_FALSE(b.card.open_image(image, 1000, error)); // not whole 512 KiB units
    EXPECT_FALSE(error.empty());
    // 131072 blocks of 512 bytes are 64 MiB, or 128 units of 1024 blocks; the 1000 blocks above
    // are less than one unit.
    ASSERT_TRUE(b.card.open_image(image, 131072, error)) << error;
    ASSERT_TRUE(mmcConnect(&b.mmc));
    BlockDeviceInfo info;
    ASSERT_TRUE(mmcGetInfo(&b.mmc, &info));
    EXPECT_EQ(info.blk_num, 131072u);
    EXPECT_EQ(info.blk_size, 512u);
    EXPECT_EQ(b.starts_hz, (std::vector<uint32_t>{400000, 25000000}));
    uint8_t boot[512];
    ASSERT_TRUE(mmcRead(&b.mmc, 0, boot, 1));
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(boot + 82), 8), "FAT32   ");

    // An existing image is opened as it is, keeping what was written.
    uint8_t block[512];
    memset(block, 0x5A, sizeof(block));
    ASSERT_TRUE(mmcWrite(&b.mmc, 1000, block, 1));
    // From here the hooks serve this bench, so b.mmc must not be used any more.
    Bench again;
    ASSERT_TRUE(again.card.open_image(image, 4096, error)) << error;
    ASSERT_TRUE(mmcConnect(&again.mmc));
    uint8_t back[512];
    ASSERT_TRUE(mmcRead(&again.mmc, 1000, back, 1));
    EXPECT_EQ(memcmp(back, block, 512), 0);
    // The size comes from the existing file; the 4096 blocks asked for are ignored.
    EXPECT_EQ(again.card.blocks(), 131072u);
}

// Multi-block transfers, the last block, and one past it.
TEST_F(SDCardModelTest, BlockReadsAndWrites)
{
    Bench b;
    std::string error;
    ASSERT_TRUE(b.card.open_image(image, 131072, error)) << error;
    ASSERT_TRUE(mmcConnect(&b.mmc));
    struct Case {
        uint32_t first;
        uint32_t count;
        bool ok;
    };
    // Blocks run from 0 to 131071, so two blocks from 131071 start inside the card and end past
    // it.
    const Case cases[] = {
        {100, 1, true}, {200, 3, true}, {131071, 1, true}, {131071, 2, false}, {200000, 1, false}};
    for (const Case &c : cases) {
        std::vector<uint8_t> out(c.count * 512), in(c.count * 512);
        for (size_t i = 0; i < out.size(); i++) {
            out[i] = uint8_t(i * 13 + c.first);
        }
        EXPECT_EQ(mmcWrite(&b.mmc, c.first, out.data(), c.count), c.ok) << c.first;
        EXPECT_EQ(mmcRead(&b.mmc, c.first, in.data(), c.count), c.ok) << c.first;
        if (c.ok) {
            EXPECT_EQ(in, out) << c.first;
        }
    }
}

TEST_F(SDCardModelTest, Faults)
{
    Bench b;
    std::string error;
    ASSERT_TRUE(b.card.open_image(image, 131072, error)) << error;

    // Absent: nothing answers.
    b.card.set_inserted(false);
    EXPECT_FALSE(mmcConnect(&b.mmc));
    b.card.set_inserted(true);

    // Too fast before initialisation: the card ignores the commands.
    b.low_hz = 25000000;
    EXPECT_FALSE(mmcConnect(&b.mmc));
    EXPECT_GT(b.card.commands_too_fast(), 0u);
    // The next connect picks this up, because the start hook reads low_hz at each call.
    b.low_hz = 400000;
    ASSERT_TRUE(mmcConnect(&b.mmc));

    // Refused block writes, then accepted again; the refused data is not stored.
    uint8_t block[512], back[512];
    memset(block, 0x11, sizeof(block));
    ASSERT_TRUE(mmcWrite(&b.mmc, 10, block, 1));
    memset(block, 0x22, sizeof(block));
    b.card.fail_next_writes(1);
    EXPECT_FALSE(mmcWrite(&b.mmc, 10, block, 1));
    ASSERT_TRUE(mmcRead(&b.mmc, 10, back, 1));
    EXPECT_EQ(back[0], 0x11);
    EXPECT_TRUE(mmcWrite(&b.mmc, 10, block, 1));
    // A read answered with the data-error token fails; the next one reads.
    b.card.fail_next_reads(1);
    memset(back, 0, sizeof(back));
    EXPECT_FALSE(mmcRead(&b.mmc, 10, back, 1));
    ASSERT_TRUE(mmcRead(&b.mmc, 10, back, 1));
    EXPECT_EQ(back[0], 0x22);

    // Pulled: transfers fail; reinserted: a new card to bring up.
    b.card.set_inserted(false);
    EXPECT_FALSE(mmcRead(&b.mmc, 10, back, 1));
    b.card.set_inserted(true);
    // The driver needs a new mmcConnect before it transfers again, even though the card is back.
    EXPECT_FALSE(mmcRead(&b.mmc, 10, back, 1));
    ASSERT_TRUE(mmcConnect(&b.mmc));
    ASSERT_TRUE(mmcRead(&b.mmc, 10, back, 1));
    // The data written before the card was pulled is still there.
    EXPECT_EQ(back[0], 0x22);
    EXPECT_TRUE(mmcDisconnect(&b.mmc));
    EXPECT_EQ(b.mmc.state, MMC_ACTIVE);
    mmcStop(&b.mmc);
    EXPECT_EQ(b.mmc.state, MMC_STOP);
    EXPECT_FALSE(mmcRead(&b.mmc, 10, back, 1));
}

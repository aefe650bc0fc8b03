// The file system on the booted board: the "@SYS" files come from the
// board's drivers (the storage mirror as the vehicle left it), and the
// microSD card on SPI3 mounts through the board's file-system services,
// and what is written to it is there after a remount.
#include "board_port/HAL_ChibiOS.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "platform/stm32/Pal.hpp"
#include "sim/BoardFlash.hpp"
#include "sim/SDCardModel.hpp"
#include "sim/SpiBuses.hpp"
#include "sim/StateDir.hpp"
#include "storage/StorageManager.hpp"
#include "tests/scenario/ScenarioFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <string>

namespace {

constexpr uint32_t CARD_BLOCKS = 131072;  // 64 MiB

class BoardFiles : public scenario_test::StateDirFixture {
protected:
    std::unique_ptr<sim::BoardFlash> flash;
    std::unique_ptr<sim::SpiBuses> spi_buses;
    std::unique_ptr<sim::SDCardModel> card;

    void SetUp() override
    {
        StateDirFixture::SetUp();
        std::string error;
        ASSERT_TRUE(sim::prepare_state_dir(dir, true, error)) << error;
        flash.reset(new sim::BoardFlash());
        ASSERT_TRUE(flash->open(dir, error)) << error;
    }

    void TearDown() override
    {
        card.reset();
        spi_buses.reset();
        flash.reset();
        StateDirFixture::TearDown();
    }

    // The buses and the card as a fresh process of the simulator has them.
    void attach_card()
    {
        card.reset();
        spi_buses.reset();
        scenario_test::reset_peripherals();
        spi_buses.reset(new sim::SpiBuses());
        card.reset(new sim::SDCardModel());
        std::string error;
        ASSERT_TRUE(card->open_image(sim::state_path(dir, sim::STATE_SDCARD_FILE), CARD_BLOCKS,
                                     error))
            << error;
        ASSERT_TRUE(spi_buses->attach(3, stm32::PAL_LINE(stm32::PORT_C, 13), card.get()));
    }
};

TEST_F(BoardFiles, SysStorageFileIsTheMirror)
{
    const uint8_t written[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t read_back[8] = {};
    int32_t n = -1;
    vehicle.on_setup = [&] {
        ASSERT_TRUE(StorageAccess(StorageManager::StorageParam).write_block(0, written, 8));
        const int fd = HK::FS().open("@SYS/storage.bin", O_RDONLY);
        ASSERT_GE(fd, 0);
        n = HK::FS().read(fd, read_back, sizeof(read_back));
        HK::FS().close(fd);
    };
    // Opening the store first tries for 1 s to mount the card for its
    // backup; this board has none.
    boot(3000000);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(0, memcmp(written, read_back, sizeof(written)));
}

// One boot: the card is in place of the simulator's state directory, a
// file written and the volume unmounted is there after mounting again.
TEST_F(BoardFiles, CardFileSurvivesARemount)
{
    const char text[] = "kept on the card";
    int32_t written = -1;
    int32_t n = -1;
    char seen[sizeof(text)] = {};
    attach_card();
    vehicle.on_setup = [&] {
        ASSERT_TRUE(HK::FS().retry_mount());
        int fd = HK::FS().open("/board.txt", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GE(fd, 0);
        written = HK::FS().write(fd, text, sizeof(text));
        EXPECT_EQ(HK::FS().close(fd), 0);
        HK::FS().unmount();

        ASSERT_TRUE(HK::FS().retry_mount());
        fd = HK::FS().open("/board.txt", O_RDONLY);
        ASSERT_GE(fd, 0);
        n = HK::FS().read(fd, seen, sizeof(seen));
        HK::FS().close(fd);
        HK::FS().unmount();
    };
    boot(3000000);
    EXPECT_EQ(written, int32_t(sizeof(text)));
    EXPECT_EQ(n, int32_t(sizeof(text)));
    EXPECT_STREQ(seen, text);
}

} // namespace

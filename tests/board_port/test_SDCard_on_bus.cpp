// The SD card on the board's own SPI driver: the card model on the SPI3
// bus model behind chip select PC13, the board's "sdcard" device, the card
// driver and the FAT volume above it.
#include "board_port/HK_SDCard.hpp"
#include "board_port/SPIDeviceManager.hpp"
#include "platform/fat/HK_Fat.hpp"
#include "sim/board/SDCardModel.hpp"
#include "sim/board/SpiBuses.hpp"
#include "tests/board_port/BusFixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const stm32::ioline_t CS_SDCARD = stm32::PAL_LINE(stm32::PORT_C, 13);

// What the card needs of the board beyond its SPI device.
class CardServices : public HK_FilesystemServices {
public:
    explicit CardServices(ChibiOS::SPIDeviceManager &mgr) : _mgr(mgr) {}
    // The test compares the whole string, so one extra console line from the card driver or the
    // FAT volume fails it.
    std::string console_text;

    bool soft_armed() override { return false; }
    bool in_main_thread() override { return false; }
    void delay_ms(uint16_t) override {}
    // Time stands still at 0 here, so a duration measured through this call comes out as 0.
    uint32_t millis() override { return 0; }
    void expect_delay_ms(uint32_t) override {}
    void register_io_process(Functor<void>) override {}
    void send_text(uint8_t, const char *) override {}
    void console(const char *text) override { console_text += text; }
    // The memory comes back zeroed, and free_dma() pairs with calloc(), which needs no size to
    // free it.
    void *malloc_dma(size_t size) override { return calloc(1, size); }
    void free_dma(void *ptr, size_t) override { free(ptr); }
    // True for any pointer, which covers the stack buffer the test hands to f_read().
    bool is_dma_safe(const void *, size_t) override { return true; }
    // This 0 is the value that the expected mount message shows as "slowdown=0".
    uint8_t sd_slowdown() override { return 0; }
    HK_HAL::OwnPtr<HK_HAL::SPIDevice> get_spi_device(const char *name) override
    {
        return _mgr.get_device(name);
    }
    void fs_take() override {}
    void fs_give() override {}
    void sd_take() override {}
    void sd_give() override {}
    bool sdcard_retry() override { return HK_SDCard::get().retry(); }
    void sdcard_stop() override { HK_SDCard::get().stop(); }

private:
    ChibiOS::SPIDeviceManager &_mgr;
};

} // namespace

TEST(SDCardOnBus, MountsWritesAndReadsBack)
{
    hk_test::FreshBoard fresh;
    hk_test::RecordingServices port;
    sim::SpiBuses buses;
    sim::SDCardModel card;
    // The process id keeps test processes that run side by side from sharing one image file.
    const std::string image =
        ::testing::TempDir() + "hk_sdbus_" + std::to_string(getpid()) + ".img";
    unlink(image.c_str());
    std::string error;
    ASSERT_TRUE(card.open_image(image, 131072, error)) << error;
    ASSERT_TRUE(buses.attach(3, CS_SDCARD, &card));
    ChibiOS::SPIDeviceManager mgr{port};
    CardServices services(mgr);
    // The card object is a singleton that outlives this test, while services is a local, so the
    // pointer is cleared at the end. An ASSERT that fails inside the lambda leaves only the
    // lambda, and the clean-up below it still runs.
    HK_SDCard::get().set_services(&services);

    hk_test::run_on_board([&] {
        ASSERT_TRUE(HK_SDCard::get().init());
        EXPECT_EQ(services.console_text, "Successfully mounted SDCard (slowdown=0)\n");
        EXPECT_EQ(buses.stats(3).mode_errors, 0u);
        FIL f;
        ASSERT_EQ(f_open(&f, "/bus test.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        UINT bw;
        ASSERT_EQ(f_write(&f, "over the bus", 12, &bw), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        char buf[32] = {};
        UINT br;
        // FAT names compare without regard to case, so the upper-case path must find the file
        // created in lower case.
        ASSERT_EQ(f_open(&f, "/BUS TEST.TXT", FA_READ), FR_OK);
        ASSERT_EQ(f_read(&f, buf, sizeof(buf), &br), FR_OK);
        f_close(&f);
        EXPECT_EQ(std::string(buf, br), "over the bus");
        HK_SDCard::get().stop();
    });
    // Counted in the card model, so bytes that matched only in buffers above the card would not
    // pass.
    EXPECT_GT(card.blocks_written(), 0u);
    HK_SDCard::get().set_services(nullptr);
    unlink(image.c_str());
}

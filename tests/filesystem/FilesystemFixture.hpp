#pragma once
// The file-system tests run the whole SD path: HK::FS() -> the SD back end
// -> the FAT layer -> the disk callbacks -> the card driver -> the
// "sdcard" SPI device -> the simulator's card model -> an image file in
// the test's temporary directory. FakeServices stands in for the board:
// armed flag, calling thread, clock, io callbacks, texts and console,
// DMA memory (which can be made to fail) and the two semaphores.

#include "board_port/HK_SDCard.hpp"
#include "filesystem/HK_Filesystem.hpp"
#include "filesystem/HK_Filesystem_FATFS.hpp"
#include "hal/Semaphore.hpp"
#include "sim/board/SDCardModel.hpp"
#include "sim/board/SDCardSPIDevice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs_test {

class HostSemaphore : public HK_HAL::Semaphore {
public:
    bool take(uint32_t) override
    {
        _m.lock();
        return true;
    }
    bool take_nonblocking() override { return _m.try_lock(); }
    bool give() override
    {
        _m.unlock();
        return true;
    }

private:
    std::recursive_mutex _m;
};

class FakeServices : public HK_FilesystemServices {
public:
    bool armed = false;
    bool main_thread = false;
    bool has_device = true;
    bool dma_fails = false;
    bool all_dma_safe = true;
    uint8_t slowdown = 0;
    uint32_t now_ms = 0;
    std::vector<uint16_t> delays;
    std::vector<uint32_t> expected_delays;
    std::vector<Functor<void>> io_procs;
    std::vector<std::string> texts;
    std::string console_text;
    sim::SDCardModel *card = nullptr;
    HostSemaphore bus;

    bool soft_armed() override { return armed; }
    bool in_main_thread() override { return main_thread; }
    void delay_ms(uint16_t ms) override
    {
        delays.push_back(ms);
        now_ms += ms;
    }
    uint32_t millis() override { return now_ms++; }
    void expect_delay_ms(uint32_t ms) override { expected_delays.push_back(ms); }
    void register_io_process(Functor<void> proc) override { io_procs.push_back(proc); }
    void send_text(uint8_t, const char *text) override { texts.push_back(text); }
    void console(const char *text) override { console_text += text; }
    void *malloc_dma(size_t size) override { return dma_fails ? nullptr : calloc(1, size); }
    void free_dma(void *ptr, size_t) override { free(ptr); }
    bool is_dma_safe(const void *, size_t) override { return all_dma_safe; }
    uint8_t sd_slowdown() override { return slowdown; }
    HK_HAL::OwnPtr<HK_HAL::SPIDevice> get_spi_device(const char *name) override
    {
        if (!has_device || card == nullptr || std::string(name) != "sdcard") {
            return nullptr;
        }
        return HK_HAL::OwnPtr<HK_HAL::SPIDevice>(new sim::SDCardSPIDevice(*card, bus));
    }
    // The board's card driver over these services.
    bool sdcard_retry() override { return HK_SDCard::get().retry(); }
    void sdcard_stop() override { HK_SDCard::get().stop(); }
    // Each outermost hold of the file-system semaphore: the card's block
    // writes during the longest one, and how many holds there were.
    uint32_t holds = 0;
    uint32_t most_writes_in_a_hold = 0;
    void fs_take() override
    {
        _fs.lock();
        if (_fs_depth++ == 0) {
            holds++;
            _writes_at_take = card != nullptr ? card->blocks_written() : 0;
        }
    }
    void fs_give() override
    {
        if (--_fs_depth == 0 && card != nullptr) {
            most_writes_in_a_hold =
                std::max(most_writes_in_a_hold, card->blocks_written() - _writes_at_take);
        }
        _fs.unlock();
    }
    void sd_take() override { _sd.lock(); }
    void sd_give() override { _sd.unlock(); }

    void run_io() const
    {
        for (const auto &p : io_procs) {
            p();
        }
    }

private:
    int _fs_depth = 0;
    uint32_t _writes_at_take = 0;
    std::recursive_mutex _fs;
    std::recursive_mutex _sd;
};

// A formatted 64 MiB card in the slot, the services installed, the card
// not yet mounted.
class FilesystemFixture : public ::testing::Test {
protected:
    static constexpr uint32_t CARD_BLOCKS = 131072;

    void SetUp() override
    {
        image = ::testing::TempDir() + "hk_fs_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".img";
        unlink(image.c_str());
        std::string error;
        ASSERT_TRUE(card.open_image(image, CARD_BLOCKS, error)) << error;
        services.card = &card;
        HK_SDCard::get().set_services(&services);
        HK::FS().set_services(&services);
    }

    void TearDown() override
    {
        HK::FS().unmount();
        HK::FS().set_services(nullptr);
        HK_SDCard::get().set_services(nullptr);
        unlink(image.c_str());
    }

    bool mount() { return HK::FS().retry_mount(); }

    // Writes data to path (created or emptied); true when all was written.
    bool put(const char *path, const std::string &data)
    {
        const int fd = HK::FS().open(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (fd < 0) {
            return false;
        }
        const bool ok = data.empty() || HK::FS().write(fd, data.data(), uint32_t(data.size())) ==
                                            int32_t(data.size());
        return HK::FS().close(fd) == 0 && ok;
    }

    std::string get(const char *path)
    {
        std::string out;
        const int fd = HK::FS().open(path, O_RDONLY);
        if (fd < 0) {
            return "<missing>";
        }
        char buf[300];
        int32_t n;
        while ((n = HK::FS().read(fd, buf, sizeof(buf))) > 0) {
            out.append(buf, size_t(n));
        }
        HK::FS().close(fd);
        return out;
    }

    std::string image;
    sim::SDCardModel card;
    FakeServices services;
};

} // namespace fs_test

#pragma once
// ChibiOS::FilesystemServices: the board's side of HK_FilesystemServices,
// over the HAL object (armed flag, main thread, sleeps, io thread, console,
// SPI devices, DMA memory), the status-text sink and two board semaphores.
// The board builds one and installs it with HK::FS().set_services() (and
// in the SD card, HK_SDCard::set_services()) before the first file-system
// call (start-up, before the board configuration mounts the card). The SD
// card it starts and stops is the board's (HK_SDCard); the SD slowdown is
// the board settings' BRD_SD_SLOWDOWN (ChibiOS::BoardSettings; 0 while
// there are none).

#include "board_port/Semaphore.hpp"
#include "filesystem/HK_FilesystemServices.hpp"

namespace ChibiOS {

class FilesystemServices : public HK_FilesystemServices {
public:
    bool soft_armed() override;
    bool in_main_thread() override;
    void delay_ms(uint16_t ms) override;
    uint32_t millis() override;
    void expect_delay_ms(uint32_t ms) override;
    void register_io_process(Functor<void> proc) override;
    void send_text(uint8_t severity, const char *text) override;
    void console(const char *text) override;
    void *malloc_dma(size_t size) override;
    void free_dma(void *ptr, size_t size) override;
    bool is_dma_safe(const void *ptr, size_t len) override;
    uint8_t sd_slowdown() override;
    HK_HAL::OwnPtr<HK_HAL::SPIDevice> get_spi_device(const char *name) override;
    // The board's card (HK_SDCard), which the board gives these services.
    bool sdcard_retry() override;
    void sdcard_stop() override;
    void fs_take() override { _fs_sem.take_blocking(); }
    void fs_give() override { _fs_sem.give(); }
    void sd_take() override { _sd_sem.take_blocking(); }
    void sd_give() override { _sd_sem.give(); }

private:
    Semaphore _fs_sem;
    Semaphore _sd_sem;
};

} // namespace ChibiOS

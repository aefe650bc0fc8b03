#pragma once
// HK_SDCard: the board's microSD card on SPI3 ("sdcard", chip select PC13):
// starts and stops the card driver over the SPI device, mounts the FAT
// volume, and provides the disk callbacks the FAT file system makes
// (disk_initialize, disk_status, disk_read, disk_write, disk_ioctl) and the
// card driver's bus hooks (each a no-op while the card is not running,
// except start).
//
// One instance (HK_SDCard::get()); the file-system back end calls
// init/retry/stop under its semaphore, and init takes the SD-card
// semaphore. The driver's 16-byte scratch buffer is allocated once, from
// DMA-capable memory.

#include "filesystem/HK_FilesystemServices.hpp"
#include "platform/fat/HK_Fat.hpp"
#include "platform/mmc/HK_MMC.hpp"

#include <cstdint>

class HK_SDCard {
public:
    static constexpr uint8_t CONNECT_ATTEMPTS = 3;
    static constexpr uint8_t BLOCK_ATTEMPTS = 5;

    static HK_SDCard &get();

    // The services used from now on (borrowed; null until installed).
    void set_services(HK_FilesystemServices *services) { _services = services; }

    // Starts the card and mounts the volume, up to CONNECT_ATTEMPTS times;
    // prints "Successfully mounted SDCard (slowdown=%u)" on success. True
    // when mounted.
    bool init();
    // init() when the card is not running; on a new start creates "/HKV".
    // Returns whether the card is running.
    bool retry();
    // Unmounts the volume and stops the driver.
    void stop();
    bool running() const { return _running; }
    // For a restart of the board inside one process (the simulator's and
    // the tests' in-process reboot): the board heap the buffer came from is
    // gone, so the buffer is dropped unfreed, the device is deleted, and
    // the card starts again stopped, unmounted, without services.
    void forget_for_restart();

    // The mounted FAT volume (fields valid while running).
    FATFS &volume() { return _fs; }

    // Disk access of drive 0 (see HK_FatDisk.hpp).
    BYTE status();
    bool read(BYTE *buf, LBA_t sector, UINT count);
    bool write(const BYTE *buf, LBA_t sector, UINT count);
    bool sector_count(LBA_t &count);

    // The bus hooks of the card driver.
    static const MMCSpiHooks HOOKS;

private:
    HK_SDCard() = default;

    static HK_SDCard &from(MMCDriver *) { return get(); }
    static void hook_start(MMCDriver *m, const void *spi_config);
    static void hook_stop(MMCDriver *m);
    static void hook_acquire(MMCDriver *m);
    static void hook_release(MMCDriver *m);
    static void hook_select(MMCDriver *m);
    static void hook_unselect(MMCDriver *m);
    static void hook_ignore(MMCDriver *m, uint32_t n);
    static void hook_send(MMCDriver *m, uint32_t n, const uint8_t *buf);
    static void hook_receive(MMCDriver *m, uint32_t n, uint8_t *buf);

    bool init_locked();

    HK_FilesystemServices *_services = nullptr;
    HK_HAL::OwnPtr<HK_HAL::SPIDevice> _device;
    MMCDriver _mmc{};
    MMCConfig _config{};
    uint8_t *_buffer = nullptr;
    FATFS _fs{};
    bool _running = false;
};

// The names the file-system back end calls.
bool sdcard_init();
bool sdcard_retry();
void sdcard_stop();

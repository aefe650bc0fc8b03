#include "board_port/HK_SDCard.hpp"

#include "filesystem/HK_Filesystem.hpp"
#include "hal/Semaphore.hpp"
#include "hal/Util.hpp"
#include "platform/fat/HK_FatDisk.hpp"

namespace {

// Stand-ins for the bus driver's low- and high-speed configurations: the
// start hook tells them apart by address.
const uint8_t LOW_SPEED_CONFIG = 0;
const uint8_t HIGH_SPEED_CONFIG = 1;
constexpr size_t MMC_BUFFER_BYTES = 16;

// Holds the SD-card semaphore for a scope.
class SDLock {
public:
    explicit SDLock(HK_FilesystemServices &s) : _s(s) { _s.sd_take(); }
    ~SDLock() { _s.sd_give(); }
    SDLock(const SDLock &) = delete;
    SDLock &operator=(const SDLock &) = delete;

private:
    HK_FilesystemServices &_s;
};

} // namespace

const MMCSpiHooks HK_SDCard::HOOKS = {
    hook_start,    hook_stop,   hook_acquire, hook_release, hook_select,
    hook_unselect, hook_ignore, hook_send,    hook_receive,
};

HK_SDCard &HK_SDCard::get()
{
    static HK_SDCard card;
    return card;
}

bool HK_SDCard::init()
{
    if (_services == nullptr) {
        return false;
    }
    SDLock lock(*_services);
    return init_locked();
}

bool HK_SDCard::init_locked()
{
    const uint8_t slowdown = _services->sd_slowdown();
    if (_buffer == nullptr) {
        _buffer = static_cast<uint8_t *>(_services->malloc_dma(MMC_BUFFER_BYTES));
        if (_buffer == nullptr) {
            return false;
        }
    }
    if (_running) {
        stop();
    }
    _running = true;
    _device = _services->get_spi_device("sdcard");
    if (!_device) {
        _services->console("No sdcard SPI device found\n");
        _running = false;
        return false;
    }
    _device->set_slowdown(slowdown);
    mmcObjectInit(&_mmc, _buffer);
    _config.spip = _device.get();
    _config.lscfg = &LOW_SPEED_CONFIG;
    _config.hscfg = &HIGH_SPEED_CONFIG;
    _config.hooks = &HOOKS;
    for (uint8_t attempt = 0; attempt < CONNECT_ATTEMPTS; attempt++) {
        mmcStart(&_mmc, &_config);
        const bool connected = mmcConnect(&_mmc);
        if (connected && f_mount(&_fs, "/", 1) == FR_OK) {
            char text[64];
            HK_HAL::Util::snprintf(text, sizeof(text),
                                   "Successfully mounted SDCard (slowdown=%u)\n",
                                   unsigned(slowdown));
            _services->console(text);
            return true;
        }
        if (connected) {
            (void)mmcDisconnect(&_mmc);
        }
        mmcStop(&_mmc);
    }
    (void)f_mount(nullptr, "/", 0);
    _running = false;
    return false;
}

void HK_SDCard::forget_for_restart()
{
    (void)f_mount(nullptr, "/", 0);
    // The device is host-heap memory of its own and touches nothing when
    // deleted; the buffer was on the board heap, which is gone.
    _device.reset();
    _buffer = nullptr;
    _running = false;
    _services = nullptr;
    _mmc = MMCDriver{};
    _config = MMCConfig{};
}

bool HK_SDCard::retry()
{
    if (!_running && init()) {
        (void)HK::FS().mkdir("/HKV");
    }
    return _running;
}

void HK_SDCard::stop()
{
    (void)f_mount(nullptr, "/", 0);
    if (_running) {
        (void)mmcDisconnect(&_mmc);
        mmcStop(&_mmc);
        _running = false;
    }
}

BYTE HK_SDCard::status()
{
    if (_mmc.state != MMC_READY) {
        return STA_NOINIT;
    }
    return mmc_lld_is_write_protected(&_mmc) ? STA_PROTECT : 0;
}

bool HK_SDCard::read(BYTE *buf, LBA_t sector, UINT count)
{
    for (uint8_t i = 0; i < BLOCK_ATTEMPTS; i++) {
        if (mmcRead(&_mmc, sector, buf, count)) {
            return true;
        }
    }
    return false;
}

bool HK_SDCard::write(const BYTE *buf, LBA_t sector, UINT count)
{
    for (uint8_t i = 0; i < BLOCK_ATTEMPTS; i++) {
        if (mmcWrite(&_mmc, sector, buf, count)) {
            return true;
        }
    }
    return false;
}

bool HK_SDCard::sector_count(LBA_t &count)
{
    BlockDeviceInfo info;
    if (!mmcGetInfo(&_mmc, &info)) {
        return false;
    }
    count = info.blk_num;
    return true;
}

// --- Bus hooks of the card driver -----------------------------------------

void HK_SDCard::hook_start(MMCDriver *m, const void *spi_config)
{
    HK_SDCard &c = from(m);
    if (c._device) {
        c._device->set_speed(spi_config == &LOW_SPEED_CONFIG ? HK_HAL::Device::SPEED_LOW
                                                             : HK_HAL::Device::SPEED_HIGH);
    }
}

void HK_SDCard::hook_stop(MMCDriver *) {}

// The bus is taken per selection (select/unselect), so acquiring and
// releasing it around a whole operation adds nothing on this board.
void HK_SDCard::hook_acquire(MMCDriver *) {}

void HK_SDCard::hook_release(MMCDriver *) {}

void HK_SDCard::hook_select(MMCDriver *m)
{
    HK_SDCard &c = from(m);
    if (!c._running || !c._device) {
        return;
    }
    c._device->get_semaphore()->take_blocking();
    c._device->set_chip_select(true);
}

void HK_SDCard::hook_unselect(MMCDriver *m)
{
    HK_SDCard &c = from(m);
    if (!c._running || !c._device) {
        return;
    }
    c._device->set_chip_select(false);
    c._device->get_semaphore()->give();
}

void HK_SDCard::hook_ignore(MMCDriver *m, uint32_t n)
{
    HK_SDCard &c = from(m);
    if (c._running && c._device) {
        c._device->clock_pulse(n);
    }
}

void HK_SDCard::hook_send(MMCDriver *m, uint32_t n, const uint8_t *buf)
{
    HK_SDCard &c = from(m);
    if (c._running && c._device) {
        c._device->transfer(buf, n, nullptr, 0);
    }
}

void HK_SDCard::hook_receive(MMCDriver *m, uint32_t n, uint8_t *buf)
{
    HK_SDCard &c = from(m);
    if (c._running && c._device) {
        c._device->transfer(nullptr, 0, buf, n);
    } else {
        for (uint32_t i = 0; i < n; i++) {
            buf[i] = 0xFF; // an idle line
        }
    }
}

// --- Disk callbacks of the FAT file system (drive 0 only) -----------------

DSTATUS disk_initialize(BYTE pdrv)
{
    return pdrv == 0 ? HK_SDCard::get().status() : STA_NOINIT;
}

DSTATUS disk_status(BYTE pdrv)
{
    return pdrv == 0 ? HK_SDCard::get().status() : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE *buff, LBA_t sector, UINT count)
{
    if (pdrv != 0) {
        return RES_PARERR;
    }
    HK_SDCard &c = HK_SDCard::get();
    if (c.status() & STA_NOINIT) {
        return RES_NOTRDY;
    }
    return c.read(buff, sector, count) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE *buff, LBA_t sector, UINT count)
{
    if (pdrv != 0) {
        return RES_PARERR;
    }
    HK_SDCard &c = HK_SDCard::get();
    if (c.status() & STA_NOINIT) {
        return RES_NOTRDY;
    }
    return c.write(buff, sector, count) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void *buff)
{
    if (pdrv != 0) {
        return RES_PARERR;
    }
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        return HK_SDCard::get().sector_count(*static_cast<LBA_t *>(buff)) ? RES_OK : RES_ERROR;
    default:
        return RES_PARERR;
    }
}

bool sdcard_init()
{
    return HK_SDCard::get().init();
}

bool sdcard_retry()
{
    return HK_SDCard::get().retry();
}

void sdcard_stop()
{
    HK_SDCard::get().stop();
}

// f_mkfs: the disk-callback side of formatting (the layout is in
// HK_FatFormat.cpp).

#include "platform/fat/HK_Fat.hpp"
#include "platform/fat/HK_FatDisk.hpp"
#include "platform/fat/HK_FatName.hpp"

// Formats drive 0 in a fixed order: the arguments are checked, hk_fat_forget_volume runs, then the
// drive is started and measured, and hk_fat_format lays the volume down through disk_writer, one
// sector per call.
void hk_fat_forget_volume();

namespace {

bool disk_writer(void *, const BYTE *buf, LBA_t sect)
{
    return disk_write(0, buf, sect, 1) == RES_OK;
}

} // namespace

FRESULT f_mkfs(const char *path, const MKFS_PARM *opt, void *work, UINT len)
{
    const char *p = path == nullptr ? "" : path;
    FRESULT res = HK_FatName::strip_drive(p);
    if (res != FR_OK) {
        return res;
    }
    if (work == nullptr || len < FF_SECTOR_SIZE) {
        return FR_INVALID_PARAMETER;
    }
    // A null opt passes and means two FATs and a cluster size picked by disk size.
    if (opt != nullptr && (opt->fmt & FM_FAT32) == 0) {
        return FR_MKFS_ABORTED;
    }
    hk_fat_forget_volume();
    const DSTATUS st = disk_initialize(0);
    if (st & STA_NOINIT) {
        return FR_NOT_READY;
    }
    if (st & STA_PROTECT) {
        return FR_WRITE_PROTECTED;
    }
    LBA_t total = 0;
    if (disk_ioctl(0, GET_SECTOR_COUNT, &total) != RES_OK) {
        return FR_DISK_ERR;
    }
    // Plans the layout without writing, so an unsuitable size or option leaves the disk untouched;
    // a later false from hk_fat_format then means a failed write.
    if (!hk_fat_format_fits(total, opt)) {
        return FR_MKFS_ABORTED;
    }
    if (!hk_fat_format(total, opt, get_fattime(), static_cast<BYTE *>(work), disk_writer,
                       nullptr)) {
        return FR_DISK_ERR;
    }
    return disk_ioctl(0, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

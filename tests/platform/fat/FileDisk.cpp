/*
 * Backs the FAT layer's disk callbacks with an ordinary image file. The constructor opens the
 * image and registers the object in FileDisk::current; disk_read and disk_write look that pointer
 * up, check the drive number and the fault flags, and pass the transfer on to the object. A
 * FileDisk must therefore exist before a volume is formatted or mounted.
 */
#include "FileDisk.hpp"

#include "platform/fat/HK_FatDisk.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

FileDisk *FileDisk::current = nullptr;

FileDisk::FileDisk(const std::string &path, uint32_t sectors) : _path(path), _sectors(sectors)
{
    _fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // ftruncate extends the emptied file to its full size, and the extension reads back as zeros.
    if (_fd < 0 || ftruncate(_fd, off_t(sectors) * SECTOR_BYTES) != 0) {
        abort();
    }
    current = this;
}

FileDisk::~FileDisk()
{
    close(_fd);
    // A newer FileDisk may have taken over as current, and destroying an older one must not
    // unregister it.
    if (current == this) {
        current = nullptr;
    }
}

bool FileDisk::read(uint8_t *buf, uint32_t sector, uint32_t count)
{
    // A refused call does not advance the counter, so once the limit is reached reads keep failing
    // until fail_reads_after is changed. The counter counts calls, not sectors.
    if (fail_reads_after >= 0 && reads >= uint32_t(fail_reads_after)) {
        return false;
    }
    reads++;
    if (sector + count > _sectors) {
        return false;
    }
    const ssize_t n = pread(_fd, buf, size_t(count) * SECTOR_BYTES, off_t(sector) * SECTOR_BYTES);
    return n == ssize_t(count * SECTOR_BYTES);
}

bool FileDisk::write(const uint8_t *buf, uint32_t sector, uint32_t count)
{
    if (fail_writes_after >= 0 && writes >= uint32_t(fail_writes_after)) {
        return false;
    }
    writes++;
    if (sector + count > _sectors) {
        return false;
    }
    const ssize_t n = pwrite(_fd, buf, size_t(count) * SECTOR_BYTES, off_t(sector) * SECTOR_BYTES);
    return n == ssize_t(count * SECTOR_BYTES);
}

// The FAT layer's callbacks, over the current FileDisk.

DSTATUS disk_initialize(BYTE pdrv)
{
    return disk_status(pdrv);
}

DSTATUS disk_status(BYTE pdrv)
{
    FileDisk *d = FileDisk::current;
    if (pdrv != 0 || d == nullptr || d->absent) {
        return STA_NOINIT;
    }
    return d->write_protected ? STA_PROTECT : 0;
}

DRESULT disk_read(BYTE pdrv, BYTE *buff, LBA_t sector, UINT count)
{
    FileDisk *d = FileDisk::current;
    if (pdrv != 0 || d == nullptr || d->absent) {
        return RES_NOTRDY;
    }
    return d->read(buff, sector, count) ? RES_OK : RES_ERROR;
}

DRESULT disk_write(BYTE pdrv, const BYTE *buff, LBA_t sector, UINT count)
{
    FileDisk *d = FileDisk::current;
    if (pdrv != 0 || d == nullptr || d->absent) {
        return RES_NOTRDY;
    }
    if (d->write_protected) {
        return RES_WRPRT;
    }
    return d->write(buff, sector, count) ? RES_OK : RES_ERROR;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void *buff)
{
    FileDisk *d = FileDisk::current;
    if (pdrv != 0 || d == nullptr) {
        return RES_PARERR;
    }
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t *>(buff) = d->sectors();
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

// 2026-12-21 12:34:56: a fixed time, so images are reproducible.
DWORD get_fattime(void)
{
    // Packed FAT time: the year counts from 1980 and seconds are stored halved, so 2026 becomes 46
    // and 56 becomes 28.
    return (DWORD(2026 - 1980) << 25) | (DWORD(12) << 21) | (DWORD(21) << 16) | (12u << 11) |
           (34u << 5) | (56u / 2);
}

void *ff_memalloc(UINT msize)
{
    return msize > 4096 ? nullptr : calloc(1, msize);
}

void ff_memfree(void *mblock)
{
    free(mblock);
}

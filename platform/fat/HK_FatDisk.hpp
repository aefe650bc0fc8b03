#pragma once
// What the FAT file system (HK_Fat.hpp) calls back: the disk of the volume,
// the clock for time stamps and the heap for its working buffers. The board
// port defines them over the SD card driver; tests define them over a RAM
// or file disk. Each is called only from within an f_* call, in the
// caller's thread.

#include "platform/fat/HK_Fat.hpp"

typedef BYTE DSTATUS;
constexpr DSTATUS STA_NOINIT = 0x01;  // drive not initialised
constexpr DSTATUS STA_NODISK = 0x02;  // no medium
constexpr DSTATUS STA_PROTECT = 0x04; // write protected

enum DRESULT {
    RES_OK = 0,     // done
    RES_ERROR = 1,  // read or write error
    RES_WRPRT = 2,  // write protected
    RES_NOTRDY = 3, // not ready
    RES_PARERR = 4, // bad parameter
};

// disk_ioctl commands.
constexpr BYTE CTRL_SYNC = 0;        // finish pending writes
constexpr BYTE GET_SECTOR_COUNT = 1; // *(LBA_t *)buff = sectors of the disk
constexpr BYTE GET_SECTOR_SIZE = 2;  // *(WORD *)buff = 512
constexpr BYTE GET_BLOCK_SIZE = 3;   // *(DWORD *)buff = erase block in sectors

// Starts the drive; returns its status (0 when ready).
DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
// Reads or writes count sectors of 512 bytes from sector on.
DRESULT disk_read(BYTE pdrv, BYTE *buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE *buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void *buff);

// The current time in the FAT format: bits 25-31 year - 1980, 21-24 month,
// 16-20 day, 11-15 hours, 5-10 minutes, 0-4 seconds / 2.
DWORD get_fattime(void);

// Working buffers (a long name, at most 4096 bytes); null on failure.
void *ff_memalloc(UINT msize);
void ff_memfree(void *mblock);

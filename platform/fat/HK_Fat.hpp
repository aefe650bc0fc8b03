#pragma once
// The FAT file system of the SD card: FAT32 volumes with long file names,
// behind a small C-style interface of f_* calls that work on caller-owned
// objects (FATFS for the volume, FIL for an open file, FF_DIR for a directory
// being listed). It reaches the card only through the disk callbacks of
// HK_FatDisk.hpp and takes its time stamps from get_fattime(), so the same
// code runs over the SD card driver on the board, the simulator's card
// model and a RAM disk in tests.
//
// Scope: one volume (drive 0), FAT32 only, names of printable ASCII
// characters (long names up to 255 characters, stored as UTF-16 long-name
// entries with a unique 8.3 alias, so other systems list them normally).
// Paths use "/" and may start with "0:" and with "/". A path component of
// ".." or one longer than 255 characters is refused with FR_INVALID_NAME,
// as is any path longer than FF_MAX_PATH: names that arrive from outside
// can never climb out of the directory they name.
//
// Calling context: not thread safe; the caller serialises every call on
// one volume (the file-system front end holds its semaphore around them).
// Calls block for the disk transfers they need.

#include <cstddef>
#include <cstdint>

typedef unsigned int UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t LBA_t;
typedef uint64_t FSIZE_t;

constexpr UINT FF_SECTOR_SIZE = 512; // the only sector size supported
constexpr UINT FF_MAX_LFN = 255;     // characters of a long name
constexpr UINT FF_MAX_PATH = 255;    // bytes of a whole path

// Results of every call; the numbers are part of the interface.
enum FRESULT {
    FR_OK = 0,
    FR_DISK_ERR = 1,             // a disk callback failed
    FR_INT_ERR = 2,              // the volume's structures are inconsistent
    FR_NOT_READY = 3,            // the disk did not initialise
    FR_NO_FILE = 4,              // the last path component does not exist
    FR_NO_PATH = 5,              // a directory on the path does not exist
    FR_INVALID_NAME = 6,         // bad characters, "..", or too long
    FR_DENIED = 7,               // access denied (directory full, not empty, read-only)
    FR_EXIST = 8,                // the name exists already
    FR_INVALID_OBJECT = 9,       // the FIL/FF_DIR is not open or its volume went away
    FR_WRITE_PROTECTED = 10,     // the disk is write protected
    FR_INVALID_DRIVE = 11,       // a drive other than 0
    FR_NOT_ENABLED = 12,         // no volume mounted
    FR_NO_FILESYSTEM = 13,       // no FAT32 volume found on the disk
    FR_MKFS_ABORTED = 14,        // the format could not be done
    FR_TIMEOUT = 15,             // never returned by this implementation
    FR_LOCKED = 16,              // the file is open (unlink, rename, create-always)
    FR_NOT_ENOUGH_CORE = 17,     // ff_memalloc failed
    FR_TOO_MANY_OPEN_FILES = 18, // more than 16 files open at once
    FR_INVALID_PARAMETER = 19,   // a null or out-of-range argument
};

// Open modes of f_open (combinable).
constexpr BYTE FA_READ = 0x01;
constexpr BYTE FA_WRITE = 0x02;
constexpr BYTE FA_OPEN_EXISTING = 0x00;
constexpr BYTE FA_CREATE_NEW = 0x04;    // fails with FR_EXIST when it exists
constexpr BYTE FA_CREATE_ALWAYS = 0x08; // created, or emptied when it exists
constexpr BYTE FA_OPEN_ALWAYS = 0x10;   // opened, or created when missing
constexpr BYTE FA_OPEN_APPEND = 0x30;   // open-always, then seek to the end
// FIL::flag bit set by the FAT layer: the file changed since its directory
// entry was last written. With FIL::buf_dirty clear as well, everything of
// the file is on the disk.
constexpr BYTE FA_MODIFIED = 0x40;

// Attribute bits of FILINFO::fattrib (the directory entry's).
constexpr BYTE AM_RDO = 0x01;
constexpr BYTE AM_HID = 0x02;
constexpr BYTE AM_SYS = 0x04;
constexpr BYTE AM_DIR = 0x10;
constexpr BYTE AM_ARC = 0x20;

// f_mkfs format selector (only FAT32 is made).
constexpr BYTE FM_FAT32 = 0x02;
constexpr BYTE FM_ANY = 0x07;

// A mounted volume. Fields are read-only for the caller; n_fatent and
// csize give the volume's size (clusters + 2, sectors per cluster).
struct FATFS {
    BYTE fs_type;     // 0 not mounted, 3 FAT32
    BYTE pdrv;        // physical drive
    BYTE n_fats;      // number of FAT copies
    BYTE wflag;       // win[] is dirty
    BYTE fsi_flag;    // free-cluster figures changed since the last sync
    WORD id;          // mount generation, checked by FIL and FF_DIR
    WORD csize;       // sectors per cluster
    DWORD n_fatent;   // clusters + 2
    DWORD fsize;      // sectors per FAT
    LBA_t volbase;    // first sector of the volume
    LBA_t fatbase;    // first sector of the first FAT
    LBA_t database;   // first sector of cluster 2
    LBA_t fsi_sector; // FS information sector, 0 when none
    DWORD dirbase;    // first cluster of the root directory
    DWORD free_clst;  // free clusters, 0xFFFFFFFF when unknown
    DWORD last_clst;  // last cluster allocated (search hint)
    LBA_t winsect;    // sector in win[], 0xFFFFFFFF when none
    BYTE win[FF_SECTOR_SIZE];
};

// An open file.
struct FIL {
    FATFS *fs;         // volume, null when not open
    WORD id;           // the volume's id at open
    BYTE flag;         // FA_READ | FA_WRITE, plus internal bits
    FSIZE_t fptr;      // position
    FSIZE_t fsize;     // size in bytes
    DWORD sclust;      // first cluster, 0 for an empty file
    DWORD clust;       // cluster of the position (see clust_index)
    DWORD clust_index; // index of clust in the chain, 0xFFFFFFFF when unknown
    LBA_t dir_sect;    // sector of the short directory entry
    UINT dir_ofs;      // byte offset of that entry in its sector
    LBA_t buf_sect;    // sector in buf[], 0 when none
    BYTE buf_dirty;
    BYTE buf[FF_SECTOR_SIZE];
};

// A directory being listed.
struct FF_DIR {
    FATFS *fs;
    WORD id;
    DWORD sclust; // first cluster of the directory
    DWORD index;  // next entry index
};

// What f_stat and f_readdir report.
struct FILINFO {
    FSIZE_t fsize;              // bytes
    WORD fdate;                 // FAT date: (year-1980)<<9 | month<<5 | day
    WORD ftime;                 // FAT time: hour<<11 | minute<<5 | second/2
    BYTE fattrib;               // AM_* bits
    char fname[FF_MAX_LFN + 1]; // long name (or the 8.3 name); "" at the end of a listing
};

// Parameters of f_mkfs; null means defaults (FAT32, two FATs, cluster
// size from the volume size).
struct MKFS_PARM {
    BYTE fmt;      // FM_FAT32 or FM_ANY
    BYTE n_fat;    // 1 or 2
    UINT align;    // unused
    UINT n_root;   // unused (FAT32 has a cluster chain root)
    DWORD au_size; // cluster size in bytes, 0 for automatic
};

// Mounts (fs non-null) or unmounts (fs null) drive 0. path must name drive
// 0 ("", "/", "0:"). With opt 1 the volume is read now and the result says
// whether it is a usable FAT32 volume; with opt 0 mounting is deferred to
// the first call that needs it. Open files and directories of an earlier
// mount become invalid (FR_INVALID_OBJECT).
FRESULT f_mount(FATFS *fs, const char *path, BYTE opt);

// Opens path with a mode of FA_* bits; fp is filled even on failure (then
// it is not open). Directories cannot be opened (FR_NO_FILE). Up to 16
// files may be open at once (FR_TOO_MANY_OPEN_FILES); FA_CREATE_ALWAYS on
// a file that is open gives FR_LOCKED. Several FIL may read one file; they
// are not kept coherent with a writer.

FRESULT f_open(FIL *fp, const char *path, BYTE mode);
// Writes back what is cached and closes; fp is not open afterwards even
// when the write-back failed.
FRESULT f_close(FIL *fp);
// Reads up to btr bytes from the position; *br is what was read (less at
// the end of the file).
FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br);
// Writes btw bytes at the position, growing the file; *bw is what was
// written (less when the volume is full). On an error *bw and the position
// count the bytes taken into the file object, some of which may only be in
// its buffer, still to be written by a later write, sync or close.
FRESULT f_write(FIL *fp, const void *buff, UINT btw, UINT *bw);
// Moves the position. Read-only files stop at the size; writable files
// grow to reach ofs (the new bytes are zero). A growth that fails (the
// volume is full: FR_DENIED, or a disk error) is undone: size, clusters and
// position are as before, unless a disk error also stops the undoing.
FRESULT f_lseek(FIL *fp, FSIZE_t ofs);
// Writes cached data and the directory entry (size, cluster, time) back.
FRESULT f_sync(FIL *fp);
// Cuts the file at the position, freeing the clusters beyond.
FRESULT f_truncate(FIL *fp);

// Size, time, attributes and name of path. fno may be null.
FRESULT f_stat(const char *path, FILINFO *fno);
// Removes a file or an empty directory; FR_LOCKED when the file is open.
FRESULT f_unlink(const char *path);
FRESULT f_mkdir(const char *path);
// Renames or moves; path_new must not exist; FR_LOCKED when the file is
// open.
FRESULT f_rename(const char *path_old, const char *path_new);
// Sets the modification date and time of path from fno->fdate/ftime.
FRESULT f_utime(const char *path, const FILINFO *fno);

FRESULT f_opendir(FF_DIR *dp, const char *path);
// The next entry ("." and ".." skipped); fno->fname is "" at the end.
FRESULT f_readdir(FF_DIR *dp, FILINFO *fno);
FRESULT f_closedir(FF_DIR *dp);

// Free clusters of the volume of path, and the volume.
FRESULT f_getfree(const char *path, DWORD *nclst, FATFS **fatfs);

// Formats drive 0 as one FAT32 volume over the whole disk (no partition
// table). work is a buffer of len >= 512 bytes. The mounted volume, if
// any, must be remounted afterwards.
FRESULT f_mkfs(const char *path, const MKFS_PARM *opt, void *work, UINT len);

// The layout work of f_mkfs, for writers other than the disk callbacks (the
// simulator formats a new card image with it): writes a FAT32 volume of
// total sectors with the given volume serial number through write(ctx,
// sector data, sector number), using buf (512 bytes) as scratch. False when
// the size cannot hold FAT32 or a write fails. It calls nothing else.
typedef bool (*HK_FatSectorWriter)(void *ctx, const BYTE *sector, LBA_t number);
bool hk_fat_format(LBA_t total, const MKFS_PARM *opt, DWORD serial, BYTE *buf,
                   HK_FatSectorWriter write, void *ctx);
// True when total sectors can hold a FAT32 volume with these options.
bool hk_fat_format_fits(LBA_t total, const MKFS_PARM *opt);

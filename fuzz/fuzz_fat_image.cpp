// The FAT layer on a damaged card: every file-system call a user of the SD
// card makes, over a FAT32 volume whose boot sector, FATs, directories and
// first data clusters the input overwrites. A card comes from anywhere, so
// no content may crash the firmware or hang it (loops in cluster chains,
// sizes and counts out of range); calls may only fail.
//
// The volume is formatted and filled once (directories, short and long
// names, a file of several clusters); each input is a list of patches
// [sector selector: 2][offset: 2][length: 1][bytes], applied to the
// volume's metadata sectors and undone after the run.

#include "platform/fat/HK_Fat.hpp"
#include "platform/fat/HK_FatDisk.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace {

constexpr UINT SECTOR = 512;
// Just above the smallest FAT32 volume with 512-byte clusters.
constexpr LBA_t TOTAL_SECTORS = 67584;

std::vector<uint8_t> g_image;
std::vector<uint8_t> g_pristine;
std::set<LBA_t> g_touched;
std::vector<LBA_t> g_targets; // the sectors patches land on

bool format_write(void *, const BYTE *sector, LBA_t number)
{
    memcpy(&g_image[size_t(number) * SECTOR], sector, SECTOR);
    return true;
}

void write_file(const char *path, size_t bytes, uint8_t fill)
{
    FIL f;
    if (f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS) != FR_OK) {
        abort();
    }
    std::vector<uint8_t> data(bytes, fill);
    UINT written = 0;
    f_write(&f, data.data(), UINT(bytes), &written);
    f_close(&f);
}

void build_volume()
{
    g_image.assign(size_t(TOTAL_SECTORS) * SECTOR, 0);
    BYTE scratch[SECTOR];
    if (!hk_fat_format(TOTAL_SECTORS, nullptr, 0x1234, scratch, format_write, nullptr)) {
        abort();
    }
    static FATFS fs;
    if (f_mount(&fs, "/", 1) != FR_OK) {
        abort();
    }
    f_mkdir("/HKV");
    f_mkdir("/HKV/LOGS");
    write_file("/HKV/LOGS/00000001.BIN", 5000, 0xA3);
    write_file("/HKV/LOGS/LASTLOG.TXT", 3, '1');
    write_file("/A long file name.txt", 700, 'x');
    write_file("/SHORT.TXT", 10, 'y');
    f_mkdir("/HKV/STRG_BAK");
    write_file("/HKV/STRG_BAK/STRG0.bak", 1500, 0);
    f_mount(nullptr, "/", 0);
    g_pristine = g_image;

    // Reserved area (boot sector, information sector, backup), the start of
    // each FAT and the first data clusters, where the directories and the
    // files above live.
    const uint8_t *b = g_image.data();
    const uint32_t reserved = uint32_t(b[14] | (b[15] << 8));
    const uint32_t fat_size =
        uint32_t(b[36] | (b[37] << 8) | (b[38] << 16) | (uint32_t(b[39]) << 24));
    const uint32_t fats = b[16];
    for (LBA_t s = 0; s < 12; s++) {
        g_targets.push_back(s);
    }
    for (uint32_t f = 0; f < fats; f++) {
        for (uint32_t s = 0; s < 4; s++) {
            g_targets.push_back(reserved + f * fat_size + s);
        }
    }
    const uint32_t data = reserved + fats * fat_size;
    for (uint32_t s = 0; s < 40; s++) {
        g_targets.push_back(data + s);
    }
}

void restore()
{
    for (LBA_t s : g_touched) {
        memcpy(&g_image[size_t(s) * SECTOR], &g_pristine[size_t(s) * SECTOR], SECTOR);
    }
    g_touched.clear();
}

void apply_patches(const uint8_t *data, size_t size)
{
    size_t pos = 0;
    while (pos + 5 <= size) {
        const uint16_t sel = uint16_t(data[pos] | (data[pos + 1] << 8));
        const uint16_t offset = uint16_t((data[pos + 2] | (data[pos + 3] << 8)) % SECTOR);
        size_t len = data[pos + 4];
        pos += 5;
        if (len > size - pos) {
            len = size - pos;
        }
        if (len > SECTOR - offset) {
            len = SECTOR - offset;
        }
        const LBA_t sector = g_targets[sel % g_targets.size()];
        memcpy(&g_image[size_t(sector) * SECTOR + offset], data + pos, len);
        g_touched.insert(sector);
        pos += len;
    }
}

// Lists a directory and reads each file in it; recurses a few levels.
void walk(const char *path, int depth)
{
    FF_DIR dir;
    if (f_opendir(&dir, path) != FR_OK) {
        return;
    }
    FILINFO info;
    for (int entries = 0; entries < 300; entries++) {
        if (f_readdir(&dir, &info) != FR_OK || info.fname[0] == '\0') {
            break;
        }
        char child[300];
        snprintf(child, sizeof(child), "%s/%s", path[1] == '\0' ? "" : path, info.fname);
        FILINFO st;
        (void)f_stat(child, &st);
        if ((info.fattrib & AM_DIR) != 0) {
            if (depth < 3) {
                walk(child, depth + 1);
            }
            continue;
        }
        FIL f;
        if (f_open(&f, child, FA_READ) == FR_OK) {
            uint8_t buf[1024];
            UINT got = 0;
            for (int i = 0; i < 8 && f_read(&f, buf, sizeof(buf), &got) == FR_OK && got > 0; i++) {
            }
            (void)f_lseek(&f, 700);
            (void)f_read(&f, buf, 100, &got);
            f_close(&f);
        }
    }
    f_closedir(&dir);
}

} // namespace

// The disk, in memory.
DSTATUS disk_initialize(BYTE)
{
    return 0;
}
DSTATUS disk_status(BYTE)
{
    return 0;
}

DRESULT disk_read(BYTE, BYTE *buff, LBA_t sector, UINT count)
{
    if (sector + count > TOTAL_SECTORS) {
        return RES_PARERR;
    }
    memcpy(buff, &g_image[size_t(sector) * SECTOR], size_t(count) * SECTOR);
    return RES_OK;
}

DRESULT disk_write(BYTE, const BYTE *buff, LBA_t sector, UINT count)
{
    if (sector + count > TOTAL_SECTORS) {
        return RES_PARERR;
    }
    memcpy(&g_image[size_t(sector) * SECTOR], buff, size_t(count) * SECTOR);
    for (UINT i = 0; i < count; i++) {
        g_touched.insert(sector + i);
    }
    return RES_OK;
}

DRESULT disk_ioctl(BYTE, BYTE cmd, void *buff)
{
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *static_cast<LBA_t *>(buff) = TOTAL_SECTORS;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *static_cast<WORD *>(buff) = SECTOR;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *static_cast<DWORD *>(buff) = 1;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

DWORD get_fattime(void)
{
    return (DWORD(46) << 25) | (DWORD(12) << 21) | (DWORD(26) << 16);
}
void *ff_memalloc(UINT msize)
{
    return calloc(1, msize);
}
void ff_memfree(void *mblock)
{
    free(mblock);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_image.empty()) {
        build_volume();
    }
    apply_patches(data, size);
    static FATFS fs;
    if (f_mount(&fs, "/", 1) == FR_OK) {
        walk("/", 0);
        DWORD free_clusters = 0;
        FATFS *vol = nullptr;
        (void)f_getfree("/", &free_clusters, &vol);
        // Writes on the damaged volume: allocation, growth, removal, rename.
        FIL f;
        if (f_open(&f, "/HKV/LOGS/00000002.BIN", FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
            uint8_t buf[1500];
            memset(buf, 0x5A, sizeof(buf));
            UINT written = 0;
            (void)f_write(&f, buf, sizeof(buf), &written);
            (void)f_sync(&f);
            (void)f_lseek(&f, 100);
            (void)f_truncate(&f);
            f_close(&f);
        }
        (void)f_mkdir("/HKV/NEW");
        (void)f_rename("/SHORT.TXT", "/HKV/NEW/MOVED.TXT");
        (void)f_unlink("/A long file name.txt");
        (void)f_unlink("/HKV/LOGS/00000001.BIN");
        walk("/", 0);
    }
    f_mount(nullptr, "/", 0);
    restore();
    return 0;
}

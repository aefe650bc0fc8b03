// Formatting: one FAT32 volume over the whole disk, laid out as
//   sector 0       boot sector       sector 6   its backup
//   sector 1       FS information    sector 7   its backup
//   sectors 0..31  reserved area (the rest zero)
//   2 FATs         entries 0, 1 reserved; cluster 2 is the root directory
//   data area      from cluster 2 on, root cluster zeroed
// Cluster sizes follow the usual table for FAT32 (512 bytes up to 260 MiB,
// then 4 KiB, 8 KiB, 16 KiB, 32 KiB), so other systems accept the volume.

#include "platform/fat/HK_Fat.hpp"

#include <cstring>

namespace {

constexpr UINT SS = FF_SECTOR_SIZE;
constexpr UINT RESERVED_SECTORS = 32;
constexpr UINT FSINFO_SECTOR = 1;
constexpr UINT BACKUP_BOOT_SECTOR = 6;
constexpr DWORD MIN_FAT32_CLUSTERS = 65525;
constexpr DWORD MAX_FAT32_CLUSTERS = 0x0FFFFFF5;
constexpr DWORD ROOT_CLUSTER = 2;

void st16(BYTE *p, WORD v)
{
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
void st32(BYTE *p, DWORD v)
{
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}

// Sectors per cluster by volume size.
struct ClusterRow {
    DWORD max_sectors;
    WORD sectors_per_cluster;
};
constexpr ClusterRow CLUSTER_TABLE[] = {
    {532480, 1},      // up to 260 MiB: 512-byte clusters
    {16777216, 8},    // up to 8 GiB: 4 KiB
    {33554432, 16},   // up to 16 GiB: 8 KiB
    {67108864, 32},   // up to 32 GiB: 16 KiB
    {0xFFFFFFFF, 64}, // beyond: 32 KiB
};

struct Layout {
    DWORD total;
    WORD csize;
    BYTE n_fats;
    DWORD fat_sectors;
    DWORD clusters;
};

bool plan(DWORD total, const MKFS_PARM *opt, Layout &l)
{
    l.total = total;
    l.n_fats = (opt != nullptr && opt->n_fat == 1) ? 1 : 2;
    l.csize = 0;
    if (opt != nullptr && opt->au_size != 0) {
        if (opt->au_size % SS != 0 || opt->au_size / SS > 128) {
            return false;
        }
        l.csize = WORD(opt->au_size / SS);
        if ((l.csize & (l.csize - 1)) != 0) {
            return false;
        }
    }
    if (l.csize == 0) {
        for (const ClusterRow &row : CLUSTER_TABLE) {
            if (total <= row.max_sectors) {
                l.csize = row.sectors_per_cluster;
                break;
            }
        }
    }
    if (total <= RESERVED_SECTORS + 2) {
        return false;
    }
    // A FAT big enough for every cluster the rest of the disk can hold.
    const uint64_t max_clusters = (total - RESERVED_SECTORS) / l.csize + 2;
    l.fat_sectors = DWORD((max_clusters * 4 + SS - 1) / SS);
    const uint64_t fat_area = uint64_t(l.fat_sectors) * l.n_fats;
    if (RESERVED_SECTORS + fat_area >= total) {
        return false;
    }
    l.clusters = DWORD((total - RESERVED_SECTORS - fat_area) / l.csize);
    return l.clusters >= MIN_FAT32_CLUSTERS && l.clusters <= MAX_FAT32_CLUSTERS;
}

void boot_sector(BYTE *b, const Layout &l, DWORD serial)
{
    memset(b, 0, SS);
    b[0] = 0xEB; // jump over the parameter block, then a halt loop
    b[1] = 0x58;
    b[2] = 0x90;
    memcpy(b + 3, "HALVARK ", 8);
    st16(b + 11, SS);
    b[13] = BYTE(l.csize);
    st16(b + 14, RESERVED_SECTORS);
    b[16] = l.n_fats;
    b[21] = 0xF8;      // fixed disk
    st16(b + 24, 63);  // sectors per track (for old BIOS geometry)
    st16(b + 26, 255); // heads
    st32(b + 32, l.total);
    st32(b + 36, l.fat_sectors);
    st32(b + 44, ROOT_CLUSTER);
    st16(b + 48, FSINFO_SECTOR);
    st16(b + 50, BACKUP_BOOT_SECTOR);
    b[64] = 0x80;         // drive number
    b[66] = 0x29;         // extended boot signature
    st32(b + 67, serial); // volume serial number
    memcpy(b + 71, "NO NAME    ", 11);
    memcpy(b + 82, "FAT32   ", 8);
    b[90] = 0xEB; // boot code: loop forever
    b[91] = 0xFE;
    b[510] = 0x55;
    b[511] = 0xAA;
}

void fsinfo_sector(BYTE *b, const Layout &l)
{
    memset(b, 0, SS);
    st32(b, 0x41615252);
    st32(b + 484, 0x61417272);
    st32(b + 488, l.clusters - 1); // all but the root directory
    st32(b + 492, ROOT_CLUSTER);
    b[510] = 0x55;
    b[511] = 0xAA;
}

} // namespace

bool hk_fat_format(LBA_t total, const MKFS_PARM *opt, DWORD serial, BYTE *buf,
                   HK_FatSectorWriter write, void *ctx)
{
    Layout l;
    if (!plan(total, opt, l)) {
        return false;
    }
    // Reserved area: zeros, then the boot and information sectors and copies.
    memset(buf, 0, SS);
    for (LBA_t s = 0; s < RESERVED_SECTORS; s++) {
        if (!write(ctx, buf, s)) {
            return false;
        }
    }
    boot_sector(buf, l, serial);
    if (!write(ctx, buf, 0) || !write(ctx, buf, BACKUP_BOOT_SECTOR)) {
        return false;
    }
    fsinfo_sector(buf, l);
    if (!write(ctx, buf, FSINFO_SECTOR) || !write(ctx, buf, BACKUP_BOOT_SECTOR + FSINFO_SECTOR)) {
        return false;
    }
    // The FATs: media byte and end-of-chain marks, the root's chain, zeros.
    for (BYTE n = 0; n < l.n_fats; n++) {
        const LBA_t base = RESERVED_SECTORS + LBA_t(n) * l.fat_sectors;
        for (DWORD s = 0; s < l.fat_sectors; s++) {
            memset(buf, 0, SS);
            if (s == 0) {
                st32(buf, 0x0FFFFFF8);
                st32(buf + 4, 0x0FFFFFFF);
                st32(buf + 8, 0x0FFFFFFF);
            }
            if (!write(ctx, buf, base + s)) {
                return false;
            }
        }
    }
    // An empty root directory.
    memset(buf, 0, SS);
    const LBA_t data = RESERVED_SECTORS + LBA_t(l.n_fats) * l.fat_sectors;
    for (UINT s = 0; s < l.csize; s++) {
        if (!write(ctx, buf, data + s)) {
            return false;
        }
    }
    return true;
}

bool hk_fat_format_fits(LBA_t total, const MKFS_PARM *opt)
{
    Layout l;
    return plan(total, opt, l);
}

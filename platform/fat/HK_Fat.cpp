// The FAT32 volume: sector window, cluster chains, directories with long
// names, files. See HK_Fat.hpp for the interface and DESIGN.md for the
// on-disk layout it keeps to.

#include "platform/fat/HK_Fat.hpp"
#include "platform/fat/HK_FatDisk.hpp"
#include "platform/fat/HK_FatName.hpp"

#include <cstring>

namespace {

constexpr UINT SS = FF_SECTOR_SIZE;
constexpr UINT DIR_ENTRY_SIZE = 32;
constexpr UINT ENTRIES_PER_SECTOR = SS / DIR_ENTRY_SIZE;
constexpr DWORD MAX_DIR_ENTRIES = 65536;
constexpr DWORD CLUSTER_MASK = 0x0FFFFFFF;
constexpr DWORD EOC = 0x0FFFFFF8; // first end-of-chain value
constexpr DWORD FREE_UNKNOWN = 0xFFFFFFFF;
constexpr LBA_t NO_SECTOR = 0xFFFFFFFF;
constexpr FSIZE_t MAX_FILE_SIZE = 0xFFFFFFFF;

// Directory entry fields (byte offsets).
constexpr UINT DIR_Name = 0;
constexpr UINT DIR_Attr = 11;
constexpr UINT DIR_NTres = 12;
constexpr UINT DIR_CrtTime = 14;
constexpr UINT DIR_CrtDate = 16;
constexpr UINT DIR_LstAccDate = 18;
constexpr UINT DIR_FstClusHI = 20;
constexpr UINT DIR_WrtTime = 22;
constexpr UINT DIR_WrtDate = 24;
constexpr UINT DIR_FstClusLO = 26;
constexpr UINT DIR_FileSize = 28;
constexpr UINT LDIR_Ord = 0;
constexpr UINT LDIR_Type = 12;
constexpr UINT LDIR_Chksum = 13;
constexpr UINT LDIR_FstClusLO = 26;
constexpr BYTE AM_VOL = 0x08;
constexpr BYTE AM_LFN = 0x0F;
constexpr BYTE AM_MASK = 0x3F;
constexpr BYTE LLEF = 0x40; // last long-name entry flag
constexpr BYTE DELETED = 0xE5;
// Where the 13 UTF-16 characters of a long-name entry sit.
constexpr BYTE LFN_OFS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

FATFS *g_fs = nullptr; // the mounted volume of drive 0
WORD g_mount_id = 0;

// Open files, by the place of their directory entry: a file that is open
// cannot be removed, renamed or emptied by another call (FR_LOCKED), since
// its FIL would go on writing the old entry and chain, and a file open for
// writing cannot be opened for writing again: two FILs of one file would
// each grow the chain and write the entry over the other's. Entries of an
// earlier mount (another id) are stale and free.
struct OpenEntry {
    const FIL *owner; // compared only, never followed
    WORD id;
    LBA_t sect;
    UINT ofs;
    bool writer; // opened with FA_WRITE
};
constexpr UINT MAX_OPEN_FILES = 16;
OpenEntry g_open[MAX_OPEN_FILES];

WORD ld16(const BYTE *p)
{
    return WORD(p[0] | (p[1] << 8));
}
DWORD ld32(const BYTE *p)
{
    return DWORD(p[0]) | (DWORD(p[1]) << 8) | (DWORD(p[2]) << 16) | (DWORD(p[3]) << 24);
}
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

// ---------------------------------------------------------------------------
// Sector window and FAT

FRESULT sync_window(FATFS *fs)
{
    if (!fs->wflag) {
        return FR_OK;
    }
    if (disk_write(fs->pdrv, fs->win, fs->winsect, 1) != RES_OK) {
        return FR_DISK_ERR;
    }
    // A FAT sector is written to every copy of the FAT.
    if (fs->winsect >= fs->fatbase && fs->winsect < fs->fatbase + fs->fsize) {
        for (BYTE n = 1; n < fs->n_fats; n++) {
            if (disk_write(fs->pdrv, fs->win, fs->winsect + n * fs->fsize, 1) != RES_OK) {
                return FR_DISK_ERR;
            }
        }
    }
    fs->wflag = 0;
    return FR_OK;
}

FRESULT move_window(FATFS *fs, LBA_t sect)
{
    if (sect == fs->winsect) {
        return FR_OK;
    }
    const FRESULT res = sync_window(fs);
    if (res != FR_OK) {
        return res;
    }
    if (disk_read(fs->pdrv, fs->win, sect, 1) != RES_OK) {
        fs->winsect = NO_SECTOR;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

LBA_t clst2sect(const FATFS *fs, DWORD clst)
{
    return fs->database + (clst - 2) * fs->csize;
}

bool valid_cluster(const FATFS *fs, DWORD clst)
{
    return clst >= 2 && clst < fs->n_fatent;
}

// The FAT entry of clst (28 bits).
FRESULT get_fat(FATFS *fs, DWORD clst, DWORD &value)
{
    if (!valid_cluster(fs, clst)) {
        return FR_INT_ERR;
    }
    const FRESULT res = move_window(fs, fs->fatbase + clst / (SS / 4));
    if (res != FR_OK) {
        return res;
    }
    value = ld32(fs->win + (clst % (SS / 4)) * 4) & CLUSTER_MASK;
    return FR_OK;
}

FRESULT put_fat(FATFS *fs, DWORD clst, DWORD value)
{
    if (!valid_cluster(fs, clst)) {
        return FR_INT_ERR;
    }
    const FRESULT res = move_window(fs, fs->fatbase + clst / (SS / 4));
    if (res != FR_OK) {
        return res;
    }
    BYTE *p = fs->win + (clst % (SS / 4)) * 4;
    st32(p, (ld32(p) & ~CLUSTER_MASK) | (value & CLUSTER_MASK));
    fs->wflag = 1;
    return FR_OK;
}

// The cluster after clst in its chain: next is 0 at the end of the chain.
FRESULT next_cluster(FATFS *fs, DWORD clst, DWORD &next)
{
    DWORD v;
    const FRESULT res = get_fat(fs, clst, v);
    if (res != FR_OK) {
        return res;
    }
    if (v >= EOC) {
        next = 0;
        return FR_OK;
    }
    if (!valid_cluster(fs, v)) {
        return FR_INT_ERR; // a free or reserved value inside a chain
    }
    next = v;
    return FR_OK;
}

// Frees the chain starting at clst.
FRESULT remove_chain(FATFS *fs, DWORD clst)
{
    DWORD count = 0;
    while (clst != 0) {
        DWORD next;
        FRESULT res = next_cluster(fs, clst, next);
        if (res != FR_OK) {
            return res;
        }
        res = put_fat(fs, clst, 0);
        if (res != FR_OK) {
            return res;
        }
        if (fs->free_clst != FREE_UNKNOWN) {
            fs->free_clst++;
            fs->fsi_flag = 1;
        }
        clst = next;
        if (++count > fs->n_fatent) {
            return FR_INT_ERR; // a loop in the chain
        }
    }
    return FR_OK;
}

// Allocates a free cluster, ends the chain there and links it after prev
// (0 starts a new chain). newc is 0 when the volume is full.
FRESULT create_chain(FATFS *fs, DWORD prev, DWORD &newc)
{
    newc = 0;
    if (fs->free_clst == 0) {
        return FR_OK;
    }
    DWORD c = fs->last_clst;
    for (DWORD scanned = 0; scanned < fs->n_fatent - 2; scanned++) {
        c++;
        if (c >= fs->n_fatent) {
            c = 2;
        }
        DWORD v;
        const FRESULT res = get_fat(fs, c, v);
        if (res != FR_OK) {
            return res;
        }
        if (v == 0) {
            newc = c;
            break;
        }
    }
    if (newc == 0) {
        fs->free_clst = 0;
        fs->fsi_flag = 1;
        return FR_OK;
    }
    FRESULT res = put_fat(fs, newc, CLUSTER_MASK);
    if (res == FR_OK && prev != 0) {
        res = put_fat(fs, prev, newc);
    }
    if (res != FR_OK) {
        newc = 0;
        return res;
    }
    fs->last_clst = newc;
    if (fs->free_clst != FREE_UNKNOWN) {
        fs->free_clst--;
    }
    fs->fsi_flag = 1;
    return FR_OK;
}

// Fills every sector of clst with zeros (through the window).
FRESULT zero_cluster(FATFS *fs, DWORD clst)
{
    FRESULT res = sync_window(fs);
    if (res != FR_OK) {
        return res;
    }
    memset(fs->win, 0, SS);
    const LBA_t first = clst2sect(fs, clst);
    fs->winsect = NO_SECTOR;
    for (UINT i = 0; i < fs->csize; i++) {
        if (disk_write(fs->pdrv, fs->win, first + i, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
    }
    fs->winsect = first + fs->csize - 1;
    return FR_OK;
}

// A new cluster of zeros linked after prev (0 starts a new chain), as a
// directory grows or begins. FR_DENIED when the volume is full.
FRESULT create_zeroed_cluster(FATFS *fs, DWORD prev, DWORD &clst)
{
    const FRESULT res = create_chain(fs, prev, clst);
    if (res != FR_OK) {
        return res;
    }
    if (clst == 0) {
        return FR_DENIED;
    }
    return zero_cluster(fs, clst);
}

// Writes back the window and the free-cluster figures, then flushes the disk.
FRESULT sync_fs(FATFS *fs)
{
    FRESULT res = sync_window(fs);
    if (res != FR_OK) {
        return res;
    }
    if (fs->fsi_flag && fs->fsi_sector != 0) {
        res = move_window(fs, fs->fsi_sector);
        if (res != FR_OK) {
            return res;
        }
        st32(fs->win + 488, fs->free_clst);
        st32(fs->win + 492, fs->last_clst);
        fs->wflag = 1;
        res = sync_window(fs);
        if (res != FR_OK) {
            return res;
        }
    }
    fs->fsi_flag = 0;
    return disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// ---------------------------------------------------------------------------
// Mounting

// True when the window holds a FAT32 boot sector.
bool is_fat32_boot(const BYTE *b)
{
    if (ld16(b + 510) != 0xAA55 || (b[0] != 0xEB && b[0] != 0xE9 && b[0] != 0xE8)) {
        return false;
    }
    const BYTE spc = b[13];
    return ld16(b + 11) == SS && spc != 0 && (spc & (spc - 1)) == 0 && ld16(b + 14) != 0 &&
           (b[16] == 1 || b[16] == 2) && ld16(b + 22) == 0 && ld32(b + 36) != 0 &&
           ld32(b + 32) != 0;
}

FRESULT load_volume(FATFS *fs)
{
    fs->fs_type = 0;
    fs->winsect = NO_SECTOR;
    fs->wflag = 0;
    const DSTATUS st = disk_initialize(fs->pdrv);
    if (st & STA_NOINIT) {
        return FR_NOT_READY;
    }
    LBA_t base = 0;
    FRESULT res = move_window(fs, 0);
    if (res != FR_OK) {
        return res;
    }
    if (!is_fat32_boot(fs->win)) {
        // A partitioned card: the first partition of type FAT32.
        const BYTE type = fs->win[446 + 4];
        if (ld16(fs->win + 510) != 0xAA55 || (type != 0x0B && type != 0x0C)) {
            return FR_NO_FILESYSTEM;
        }
        base = ld32(fs->win + 446 + 8);
        res = move_window(fs, base);
        if (res != FR_OK) {
            return res;
        }
        if (!is_fat32_boot(fs->win)) {
            return FR_NO_FILESYSTEM;
        }
    }
    const BYTE *b = fs->win;
    fs->volbase = base;
    fs->csize = b[13];
    fs->n_fats = b[16];
    fs->fsize = ld32(b + 36);
    fs->fatbase = base + ld16(b + 14);
    fs->database = fs->fatbase + fs->n_fats * fs->fsize;
    const DWORD total = ld32(b + 32);
    if (total <= fs->database - base) {
        return FR_NO_FILESYSTEM;
    }
    fs->n_fatent = (total - (fs->database - base)) / fs->csize + 2;
    if (DWORD(fs->fsize) * (SS / 4) < fs->n_fatent) {
        return FR_NO_FILESYSTEM; // the FAT cannot describe every cluster
    }
    fs->dirbase = ld32(b + 44);
    if (!valid_cluster(fs, fs->dirbase)) {
        return FR_NO_FILESYSTEM;
    }
    fs->free_clst = FREE_UNKNOWN;
    fs->last_clst = 1;
    fs->fsi_sector = 0;
    const WORD fsi = ld16(b + 48);
    if (fsi != 0 && fsi != 0xFFFF) {
        res = move_window(fs, base + fsi);
        if (res != FR_OK) {
            return res;
        }
        if (ld32(fs->win) == 0x41615252 && ld32(fs->win + 484) == 0x61417272 &&
            ld16(fs->win + 510) == 0xAA55) {
            fs->fsi_sector = base + fsi;
            const DWORD free_count = ld32(fs->win + 488);
            const DWORD next = ld32(fs->win + 492);
            if (free_count <= fs->n_fatent - 2) {
                fs->free_clst = free_count;
            }
            if (next >= 2 && next < fs->n_fatent) {
                fs->last_clst = next;
            }
        }
    }
    fs->fsi_flag = 0;
    fs->id = ++g_mount_id;
    fs->fs_type = 3;
    return FR_OK;
}

// The mounted volume, mounting it now when that was deferred or lost.
FRESULT find_volume(FATFS **rfs, bool for_write)
{
    FATFS *fs = g_fs;
    *rfs = fs;
    if (fs == nullptr) {
        return FR_NOT_ENABLED;
    }
    if (fs->fs_type == 0) {
        const FRESULT res = load_volume(fs);
        if (res != FR_OK) {
            return res;
        }
    }
    if (for_write && (disk_status(fs->pdrv) & STA_PROTECT)) {
        return FR_WRITE_PROTECTED;
    }
    return FR_OK;
}

bool same_volume(const FATFS *fs, WORD id)
{
    return fs != nullptr && fs == g_fs && fs->fs_type != 0 && fs->id == id;
}

// ---------------------------------------------------------------------------
// Directories

// A place in a directory: entry `index` of the directory starting at
// `sclust`, in sector `sect` at byte `ofs`.
struct DirPos {
    DWORD sclust;
    DWORD index;
    DWORD clust;
    LBA_t sect;
    UINT ofs;
};

DWORD entries_per_cluster(const FATFS *fs)
{
    return DWORD(fs->csize) * ENTRIES_PER_SECTOR;
}

void set_sector(const FATFS *fs, DirPos &p)
{
    const DWORD in_cluster = p.index % entries_per_cluster(fs);
    p.sect = clst2sect(fs, p.clust) + in_cluster / ENTRIES_PER_SECTOR;
    p.ofs = UINT(in_cluster % ENTRIES_PER_SECTOR) * DIR_ENTRY_SIZE;
}

FRESULT dir_start(FATFS *fs, DirPos &p, DWORD sclust)
{
    if (!valid_cluster(fs, sclust)) {
        return FR_INT_ERR;
    }
    p.sclust = sclust;
    p.index = 0;
    p.clust = sclust;
    set_sector(fs, p);
    return FR_OK;
}

// Steps to the next entry. At the end of the cluster chain: FR_NO_FILE,
// or with extend a new zeroed cluster (FR_DENIED when full or too big).
FRESULT dir_next(FATFS *fs, DirPos &p, bool extend)
{
    const DWORD next_index = p.index + 1;
    if (next_index >= MAX_DIR_ENTRIES) {
        return extend ? FR_DENIED : FR_NO_FILE;
    }
    if (next_index % entries_per_cluster(fs) == 0) {
        DWORD next;
        FRESULT res = next_cluster(fs, p.clust, next);
        if (res != FR_OK) {
            return res;
        }
        if (next == 0) {
            if (!extend) {
                return FR_NO_FILE;
            }
            res = create_zeroed_cluster(fs, p.clust, next);
            if (res != FR_OK) {
                return res;
            }
        }
        p.clust = next;
    }
    p.index = next_index;
    set_sector(fs, p);
    return FR_OK;
}

// Places p at entry index of the directory at sclust (FR_NO_FILE when the
// directory ends before it).
FRESULT dir_seek(FATFS *fs, DirPos &p, DWORD sclust, DWORD index)
{
    FRESULT res = dir_start(fs, p, sclust);
    while (res == FR_OK && p.index < index) {
        res = dir_next(fs, p, false);
    }
    return res;
}

// The 32 bytes of the entry at p, in the window.
FRESULT dir_entry(FATFS *fs, const DirPos &p, BYTE *&entry)
{
    const FRESULT res = move_window(fs, p.sect);
    entry = fs->win + p.ofs;
    return res;
}

DWORD entry_cluster(const BYTE *e)
{
    return (DWORD(ld16(e + DIR_FstClusHI)) << 16) | ld16(e + DIR_FstClusLO);
}

void set_entry_cluster(BYTE *e, DWORD clst)
{
    st16(e + DIR_FstClusHI, WORD(clst >> 16));
    st16(e + DIR_FstClusLO, WORD(clst));
}

// The first cluster of the directory that entry e names. An entry stores
// 0 for the root (".." of a top directory); stored_dir_cluster is the way
// back.
DWORD dir_cluster(const FATFS *fs, const BYTE *e)
{
    const DWORD c = entry_cluster(e);
    return c == 0 ? fs->dirbase : c;
}

DWORD stored_dir_cluster(const FATFS *fs, DWORD clst)
{
    return clst == fs->dirbase ? 0 : clst;
}

// Collects the long name spread over the entries before a short entry.
class LongName {
public:
    void reset() { _ord = 0; }

    // Takes one long-name entry.
    void add(const BYTE *e)
    {
        const BYTE ord = e[LDIR_Ord] & 0x3F;
        if (e[LDIR_Ord] & LLEF) {
            if (ord == 0 || ord > (FF_MAX_LFN + 12) / 13) {
                _ord = 0;
                return;
            }
            _sum = e[LDIR_Chksum];
            _len = 0;
            _ord = ord;
            _count = ord;
        } else if (_ord == 0 || ord != _ord - 1 || e[LDIR_Chksum] != _sum) {
            _ord = 0;
            return;
        } else {
            _ord = ord;
        }
        for (UINT i = 0; i < 13; i++) {
            const WORD w = ld16(e + LFN_OFS[i]);
            const UINT at = (ord - 1) * 13 + i;
            if (w == 0 || w == 0xFFFF) {
                if (e[LDIR_Ord] & LLEF) {
                    _len = at;
                    break;
                }
                _ord = 0;
                return;
            }
            if (at < FF_MAX_LFN) {
                _text[at] = w;
            }
            if (e[LDIR_Ord] & LLEF) {
                _len = at + 1;
            }
        }
    }

    // True when the collected name belongs to the short entry e.
    bool complete_for(const BYTE *e) const
    {
        return _ord == 1 && _len > 0 && _len <= FF_MAX_LFN && HK_FatName::checksum(e) == _sum;
    }

    // Number of long-name entries of the complete name.
    UINT entries() const { return _count; }

    // The name as UTF-8 text (characters that do not fit are cut).
    void to_text(char *out, UINT size) const
    {
        UINT n = 0;
        for (UINT i = 0; i < _len; i++) {
            const WORD w = _text[i];
            char enc[3];
            UINT m;
            if (w < 0x80) {
                enc[0] = char(w);
                m = 1;
            } else if (w < 0x800) {
                enc[0] = char(0xC0 | (w >> 6));
                enc[1] = char(0x80 | (w & 0x3F));
                m = 2;
            } else {
                enc[0] = char(0xE0 | (w >> 12));
                enc[1] = char(0x80 | ((w >> 6) & 0x3F));
                enc[2] = char(0x80 | (w & 0x3F));
                m = 3;
            }
            if (n + m >= size) {
                break;
            }
            memcpy(out + n, enc, m);
            n += m;
        }
        out[n] = 0;
    }

    // True when the name equals name (ASCII, case folded).
    bool matches(const char *name, UINT len) const
    {
        if (len != _len) {
            return false;
        }
        for (UINT i = 0; i < len; i++) {
            WORD a = _text[i];
            WORD b = BYTE(name[i]);
            if (a >= 'a' && a <= 'z') {
                a = WORD(a - 32);
            }
            if (b >= 'a' && b <= 'z') {
                b = WORD(b - 32);
            }
            if (a != b) {
                return false;
            }
        }
        return true;
    }

private:
    WORD _text[FF_MAX_LFN];
    UINT _len = 0;
    BYTE _ord = 0;
    BYTE _sum = 0;
    BYTE _count = 0;
};

// A long name needs a working buffer; it comes from ff_memalloc.
struct Work {
    LongName lfn;
    char text[FF_MAX_LFN + 1];
};

class WorkBuffer {
public:
    WorkBuffer() : _w(static_cast<Work *>(ff_memalloc(sizeof(Work)))) {}
    ~WorkBuffer() { ff_memfree(_w); }
    WorkBuffer(const WorkBuffer &) = delete;
    WorkBuffer &operator=(const WorkBuffer &) = delete;
    Work *get() { return _w; }

private:
    Work *_w;
};

// A found entry: its short entry's place and the index of its first
// long-name entry (the same index when it has none).
struct Found {
    DirPos sfn;
    DWORD first_index;
    bool has_lfn;
    BYTE entry[DIR_ENTRY_SIZE];
};

// Calls visit(entry, long name or null, first index) for every live entry
// of the directory from entry `start` on, until it returns true (p is then
// at that entry's short entry). FR_NO_FILE at the end.
template <typename Visit>
FRESULT dir_scan(FATFS *fs, DWORD sclust, DWORD start, Work &w, DirPos &p, DWORD &first_index,
                 Visit visit)
{
    FRESULT res = dir_seek(fs, p, sclust, start);
    if (res != FR_OK) {
        return res;
    }
    w.lfn.reset();
    first_index = 0;
    for (;;) {
        BYTE *e;
        res = dir_entry(fs, p, e);
        if (res != FR_OK) {
            return res;
        }
        if (e[DIR_Name] == 0) {
            return FR_NO_FILE;
        }
        const BYTE attr = e[DIR_Attr] & AM_MASK;
        if (e[DIR_Name] == DELETED) {
            w.lfn.reset();
        } else if (attr == AM_LFN) {
            if (e[LDIR_Ord] & LLEF) {
                first_index = p.index;
            }
            w.lfn.add(e);
        } else {
            const bool with_lfn = w.lfn.complete_for(e);
            const DWORD first = with_lfn ? first_index : p.index;
            if (!(attr & AM_VOL) && visit(e, with_lfn ? &w.lfn : nullptr, first)) {
                return FR_OK;
            }
            w.lfn.reset();
        }
        res = dir_next(fs, p, false);
        if (res != FR_OK) {
            return res;
        }
    }
}

// Finds name (len characters) in the directory at sclust. When found with
// a long name, w.text is replaced by the name as stored.
FRESULT dir_find(FATFS *fs, DWORD sclust, const char *name, UINT len, Work &w, Found &found)
{
    DirPos p;
    DWORD first_index;
    const FRESULT res = dir_scan(fs, sclust, 0, w, p, first_index,
                                 [&](const BYTE *e, const LongName *lfn, DWORD first) {
                                     bool hit = lfn != nullptr && lfn->matches(name, len);
                                     if (!hit) {
                                         char sfn[13];
                                         HK_FatName::sfn_to_text(e, sfn);
                                         hit = HK_FatName::same_name(name, len, sfn);
                                     }
                                     if (hit) {
                                         found.first_index = first;
                                         found.has_lfn = lfn != nullptr;
                                         memcpy(found.entry, e, DIR_ENTRY_SIZE);
                                         if (lfn != nullptr) {
                                             lfn->to_text(w.text, sizeof(w.text));
                                         }
                                     }
                                     return hit;
                                 });
    if (res == FR_OK) {
        found.sfn = p;
    }
    return res;
}

// True when a short entry with this 8.3 name exists in the directory.
FRESULT sfn_exists(FATFS *fs, DWORD sclust, const BYTE sfn[11], Work &w, bool &exists)
{
    DirPos p;
    DWORD first_index;
    const FRESULT res =
        dir_scan(fs, sclust, 0, w, p, first_index,
                 [&](const BYTE *e, const LongName *, DWORD) { return memcmp(e, sfn, 11) == 0; });
    exists = res == FR_OK;
    return res == FR_NO_FILE ? FR_OK : res;
}

// A path resolved to its directory and last component.
struct Resolved {
    DWORD dclust; // directory holding the last component
    bool is_root; // the path names the root directory itself
    UINT len;     // length of the last component
    DWORD avoid;  // set: a directory the path passed through equals it
    bool passed_avoid;
};

// Follows every component but the last. FR_NO_PATH when a directory on
// the way is missing or is a file.
FRESULT follow_path(FATFS *fs, const char *path, Work &w, Resolved &r)
{
    FRESULT res = HK_FatName::strip_drive(path);
    if (res != FR_OK) {
        return res;
    }
    r.dclust = fs->dirbase;
    r.is_root = true;
    r.passed_avoid = false;
    res = HK_FatName::next_component(path, w.text, r.len);
    if (res != FR_OK) {
        return res;
    }
    if (r.len == 0) {
        return FR_OK;
    }
    r.is_root = false;
    while (*path != 0) {
        Found f;
        res = dir_find(fs, r.dclust, w.text, r.len, w, f);
        if (res == FR_NO_FILE) {
            return FR_NO_PATH;
        }
        if (res != FR_OK) {
            return res;
        }
        if (!(f.entry[DIR_Attr] & AM_DIR)) {
            return FR_NO_PATH;
        }
        r.dclust = dir_cluster(fs, f.entry);
        if (r.dclust == r.avoid) {
            r.passed_avoid = true;
        }
        res = HK_FatName::next_component(path, w.text, r.len);
        if (res != FR_OK) {
            return res;
        }
        if (r.len == 0) {
            // A trailing "." or slash after a directory name: the directory.
            return FR_INVALID_NAME;
        }
    }
    return FR_OK;
}

void put_times(BYTE *e, bool creation)
{
    const DWORD t = get_fattime();
    if (creation) {
        st16(e + DIR_CrtTime, WORD(t));
        st16(e + DIR_CrtDate, WORD(t >> 16));
    }
    st16(e + DIR_WrtTime, WORD(t));
    st16(e + DIR_WrtDate, WORD(t >> 16));
    st16(e + DIR_LstAccDate, WORD(t >> 16));
}

// Picks the short name of a new entry: the 8.3 form, with "~n" when it is
// taken or lossy.
FRESULT choose_sfn(FATFS *fs, DWORD dclust, const char *name, UINT len, Work &w, BYTE sfn[11],
                   bool &lfn_needed)
{
    bool tail_needed;
    HK_FatName::make_sfn(name, len, sfn, lfn_needed, tail_needed);
    BYTE basis[11];
    memcpy(basis, sfn, 11);
    bool exists = false;
    if (!tail_needed) {
        const FRESULT res = sfn_exists(fs, dclust, sfn, w, exists);
        if (res != FR_OK) {
            return res;
        }
        if (!exists) {
            return FR_OK;
        }
        lfn_needed = true;
    }
    for (DWORD n = 1; n < 1000000; n++) {
        memcpy(sfn, basis, 11);
        HK_FatName::add_tail(sfn, n);
        const FRESULT res = sfn_exists(fs, dclust, sfn, w, exists);
        if (res != FR_OK) {
            return res;
        }
        if (!exists) {
            return FR_OK;
        }
    }
    return FR_DENIED;
}

// Adds an entry for name to the directory: long-name entries when needed,
// then the short entry (attr, first cluster, size 0, times now). p is left
// at the short entry, and entry points to it in the window.
FRESULT dir_register(FATFS *fs, DWORD dclust, const char *name, UINT len, BYTE attr, DWORD sclust,
                     Work &w, DirPos &p, BYTE *&entry)
{
    BYTE sfn[11];
    bool lfn_needed;
    FRESULT res = choose_sfn(fs, dclust, name, len, w, sfn, lfn_needed);
    if (res != FR_OK) {
        return res;
    }
    const UINT n_lfn = lfn_needed ? (len + 12) / 13 : 0;
    const UINT needed = n_lfn + 1;
    // The first run of `needed` free entries, growing the directory.
    UINT run = 0;
    res = dir_start(fs, p, dclust);
    DirPos start = p;
    while (res == FR_OK) {
        BYTE *e;
        res = dir_entry(fs, p, e);
        if (res != FR_OK) {
            return res;
        }
        if (e[DIR_Name] == 0 || e[DIR_Name] == DELETED) {
            if (run++ == 0) {
                start = p;
            }
            if (run == needed) {
                break;
            }
        } else {
            run = 0;
        }
        res = dir_next(fs, p, true);
    }
    if (res != FR_OK) {
        return res;
    }
    p = start;
    const BYTE sum = HK_FatName::checksum(sfn);
    for (UINT k = n_lfn; k >= 1; k--) {
        BYTE *e;
        res = dir_entry(fs, p, e);
        if (res != FR_OK) {
            return res;
        }
        memset(e, 0, DIR_ENTRY_SIZE);
        e[LDIR_Ord] = BYTE(k | (k == n_lfn ? LLEF : 0));
        e[DIR_Attr] = AM_LFN;
        e[LDIR_Type] = 0;
        e[LDIR_Chksum] = sum;
        st16(e + LDIR_FstClusLO, 0);
        for (UINT i = 0; i < 13; i++) {
            const UINT at = (k - 1) * 13 + i;
            const WORD ch = at < len ? WORD(BYTE(name[at])) : (at == len ? 0 : 0xFFFF);
            st16(e + LFN_OFS[i], ch);
        }
        fs->wflag = 1;
        res = dir_next(fs, p, false);
        if (res != FR_OK) {
            return res == FR_NO_FILE ? FR_INT_ERR : res;
        }
    }
    res = dir_entry(fs, p, entry);
    if (res != FR_OK) {
        return res;
    }
    BYTE *e = entry;
    memset(e, 0, DIR_ENTRY_SIZE);
    memcpy(e + DIR_Name, sfn, 11);
    e[DIR_Attr] = attr;
    put_times(e, true);
    set_entry_cluster(e, sclust);
    fs->wflag = 1;
    return FR_OK;
}

// Marks the entries of a found name deleted.
FRESULT dir_remove(FATFS *fs, const Found &f)
{
    DirPos p;
    FRESULT res = dir_seek(fs, p, f.sfn.sclust, f.first_index);
    while (res == FR_OK) {
        BYTE *e;
        res = dir_entry(fs, p, e);
        if (res != FR_OK) {
            return res;
        }
        e[DIR_Name] = DELETED;
        fs->wflag = 1;
        if (p.index == f.sfn.index) {
            return FR_OK;
        }
        res = dir_next(fs, p, false);
    }
    return res == FR_NO_FILE ? FR_INT_ERR : res;
}

// True when the directory at sclust holds nothing but "." and "..".
FRESULT dir_is_empty(FATFS *fs, DWORD sclust, Work &w, bool &empty)
{
    DirPos p;
    DWORD first_index;
    const FRESULT res =
        dir_scan(fs, sclust, 0, w, p, first_index,
                 [](const BYTE *e, const LongName *, DWORD) { return e[DIR_Name] != '.'; });
    empty = res == FR_NO_FILE;
    return res == FR_NO_FILE ? FR_OK : res;
}

void fill_info(const BYTE *e, const LongName *lfn, FILINFO *fno)
{
    if (fno == nullptr) {
        return;
    }
    fno->fsize = ld32(e + DIR_FileSize);
    fno->fdate = ld16(e + DIR_WrtDate);
    fno->ftime = ld16(e + DIR_WrtTime);
    fno->fattrib = e[DIR_Attr] & AM_MASK;
    if (lfn != nullptr) {
        lfn->to_text(fno->fname, sizeof(fno->fname));
    } else {
        HK_FatName::sfn_to_text(e, fno->fname);
    }
}

// True when dp is an open directory of the mounted volume.
bool valid_dir(const FF_DIR *dp)
{
    return dp != nullptr && same_volume(dp->fs, dp->id);
}

// Looks up path: the volume, a working buffer and the entry.
FRESULT find_path(const char *path, bool for_write, FATFS *&fs, Work &w, Resolved &r, Found &f)
{
    FRESULT res = find_volume(&fs, for_write);
    if (res != FR_OK) {
        return res;
    }
    r.avoid = 0;
    res = follow_path(fs, path, w, r);
    if (res != FR_OK || r.is_root) {
        return res;
    }
    return dir_find(fs, r.dclust, w.text, r.len, w, f);
}

// Looks up an existing entry (not the root, which has none).
FRESULT find_entry(const char *path, bool for_write, FATFS *&fs, Work &w, Resolved &r, Found &f)
{
    const FRESULT res = find_path(path, for_write, fs, w, r, f);
    if (res == FR_OK && r.is_root) {
        return FR_INVALID_NAME;
    }
    return res;
}

// ---------------------------------------------------------------------------
// Files

FRESULT validate_file(const FIL *fp)
{
    if (fp == nullptr || !same_volume(fp->fs, fp->id)) {
        return FR_INVALID_OBJECT;
    }
    return FR_OK;
}

bool entry_is_open(const FATFS *fs, const DirPos &p, bool writers_only = false)
{
    for (const OpenEntry &o : g_open) {
        if (o.owner != nullptr && o.id == fs->id && o.sect == p.sect && o.ofs == p.ofs &&
            (o.writer || !writers_only)) {
            return true;
        }
    }
    return false;
}

void forget_open(const FIL *fp)
{
    for (OpenEntry &o : g_open) {
        if (o.owner == fp) {
            o = OpenEntry{};
        }
    }
}

OpenEntry *free_open_entry(const FATFS *fs)
{
    for (OpenEntry &o : g_open) {
        if (o.owner == nullptr || o.id != fs->id) {
            return &o;
        }
    }
    return nullptr;
}

// The checks reading and writing share: the count starts at 0, the file
// must be open for the access (FA_READ or FA_WRITE), and both pointers be
// given.
FRESULT begin_transfer(FIL *fp, const void *buff, UINT *done, BYTE access)
{
    if (done != nullptr) {
        *done = 0;
    }
    const FRESULT res = validate_file(fp);
    if (res != FR_OK) {
        return res;
    }
    if (!(fp->flag & access)) {
        return FR_DENIED;
    }
    if (buff == nullptr || done == nullptr) {
        return FR_INVALID_PARAMETER;
    }
    return FR_OK;
}

FRESULT file_flush(FIL *fp)
{
    if (fp->buf_dirty) {
        if (disk_write(fp->fs->pdrv, fp->buf, fp->buf_sect, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
        fp->buf_dirty = 0;
    }
    return FR_OK;
}

// Brings sector sect into the file's buffer, read from the disk or zeroed.
FRESULT file_load(FIL *fp, LBA_t sect, bool read)
{
    if (fp->buf_sect == sect) {
        return FR_OK;
    }
    const FRESULT res = file_flush(fp);
    if (res != FR_OK) {
        return res;
    }
    fp->buf_sect = 0;
    if (read) {
        if (disk_read(fp->fs->pdrv, fp->buf, sect, 1) != RES_OK) {
            return FR_DISK_ERR;
        }
    } else {
        memset(fp->buf, 0, SS);
    }
    fp->buf_sect = sect;
    return FR_OK;
}

// The cluster of index idx in the file's chain, allocating clusters on the
// way when extend is set; clust is 0 when the volume is full.
FRESULT file_cluster(FIL *fp, DWORD idx, bool extend, DWORD &clust)
{
    FATFS *fs = fp->fs;
    FRESULT res;
    clust = 0;
    if (fp->sclust == 0) {
        if (!extend) {
            return FR_INT_ERR;
        }
        DWORD c;
        res = create_chain(fs, 0, c);
        if (res != FR_OK || c == 0) {
            return res;
        }
        fp->sclust = c;
        fp->clust = c;
        fp->clust_index = 0;
        fp->flag |= FA_MODIFIED;
    }
    DWORD c = fp->sclust;
    DWORD i = 0;
    if (fp->clust_index != 0xFFFFFFFF && fp->clust_index <= idx) {
        c = fp->clust;
        i = fp->clust_index;
    }
    while (i < idx) {
        DWORD next;
        res = next_cluster(fs, c, next);
        if (res != FR_OK) {
            return res;
        }
        if (next == 0) {
            if (!extend) {
                return FR_INT_ERR; // the chain is shorter than the size says
            }
            res = create_chain(fs, c, next);
            if (res != FR_OK || next == 0) {
                return res;
            }
        }
        c = next;
        i++;
    }
    fp->clust = c;
    fp->clust_index = idx;
    clust = c;
    return FR_OK;
}

// The piece of a transfer at the file position: its sector, the offset
// in it, and how many of remain bytes fit before the sector ends. n is 0
// only when extending found the volume full.
struct Span {
    LBA_t sect;
    UINT ofs;
    UINT n;
};

FRESULT file_span(FIL *fp, FSIZE_t remain, bool extend, Span &s)
{
    const DWORD cluster_bytes = DWORD(fp->fs->csize) * SS;
    DWORD clust;
    const FRESULT res = file_cluster(fp, DWORD(fp->fptr / cluster_bytes), extend, clust);
    s.n = 0;
    if (res != FR_OK || clust == 0) {
        return res;
    }
    s.sect = clst2sect(fp->fs, clust) + DWORD(fp->fptr % cluster_bytes) / SS;
    s.ofs = UINT(fp->fptr % SS);
    s.n = UINT(remain < SS - s.ofs ? remain : SS - s.ofs);
    return FR_OK;
}

FRESULT write_entry(FIL *fp)
{
    FATFS *fs = fp->fs;
    FRESULT res = move_window(fs, fp->dir_sect);
    if (res != FR_OK) {
        return res;
    }
    BYTE *e = fs->win + fp->dir_ofs;
    e[DIR_Attr] |= AM_ARC;
    set_entry_cluster(e, fp->sclust);
    st32(e + DIR_FileSize, DWORD(fp->fsize));
    put_times(e, false);
    fs->wflag = 1;
    fp->flag &= BYTE(~FA_MODIFIED);
    return FR_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Interface

FRESULT f_mount(FATFS *fs, const char *path, BYTE opt)
{
    const char *p = path == nullptr ? "" : path;
    const FRESULT res = HK_FatName::strip_drive(p);
    if (res != FR_OK) {
        return res == FR_INVALID_NAME ? FR_INVALID_DRIVE : res;
    }
    if (g_fs != nullptr) {
        g_fs->fs_type = 0;
    }
    g_fs = fs;
    memset(g_open, 0, sizeof(g_open));
    if (fs == nullptr) {
        return FR_OK;
    }
    memset(fs, 0, sizeof(*fs));
    fs->winsect = NO_SECTOR;
    return opt == 1 ? load_volume(fs) : FR_OK;
}

FRESULT f_open(FIL *fp, const char *path, BYTE mode)
{
    if (fp == nullptr) {
        return FR_INVALID_OBJECT;
    }
    forget_open(fp);
    memset(fp, 0, sizeof(*fp));
    mode &= FA_READ | FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS;
    const bool creating = (mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)) != 0;
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    Work &w = *wb.get();
    FATFS *fs;
    Resolved r;
    Found f;
    FRESULT res = find_path(path, (mode & FA_WRITE) != 0 || creating, fs, w, r, f);
    if (res == FR_OK && r.is_root) {
        return FR_INVALID_NAME;
    }
    const bool opens = res == FR_OK || (res == FR_NO_FILE && creating);
    OpenEntry *slot = opens ? free_open_entry(fs) : nullptr;
    if (opens && slot == nullptr) {
        return FR_TOO_MANY_OPEN_FILES; // before anything is created
    }
    bool created = false;
    if (res == FR_NO_FILE && creating) {
        BYTE *e;
        res = dir_register(fs, r.dclust, w.text, r.len, AM_ARC, 0, w, f.sfn, e);
        if (res != FR_OK) {
            return res;
        }
        memcpy(f.entry, e, DIR_ENTRY_SIZE);
        created = true;
    } else if (res != FR_OK) {
        return res;
    } else {
        if (f.entry[DIR_Attr] & AM_DIR) {
            return FR_NO_FILE;
        }
        if ((mode & FA_CREATE_NEW) != 0) {
            return FR_EXIST;
        }
        if ((mode & (FA_WRITE | FA_CREATE_ALWAYS)) && (f.entry[DIR_Attr] & AM_RDO)) {
            return FR_DENIED;
        }
        if ((mode & FA_CREATE_ALWAYS) && entry_is_open(fs, f.sfn)) {
            return FR_LOCKED; // emptying it would pull the chain from under its writer
        }
        if ((mode & FA_WRITE) && entry_is_open(fs, f.sfn, true)) {
            return FR_LOCKED; // a second writer
        }
    }
    fp->fs = fs;
    fp->id = fs->id;
    fp->flag = mode & (FA_READ | FA_WRITE);
    fp->dir_sect = f.sfn.sect;
    fp->dir_ofs = f.sfn.ofs;
    fp->sclust = entry_cluster(f.entry);
    fp->fsize = ld32(f.entry + DIR_FileSize);
    fp->clust_index = 0xFFFFFFFF;
    if (!created && (mode & FA_CREATE_ALWAYS) && (fp->fsize != 0 || fp->sclust != 0)) {
        const DWORD old = fp->sclust;
        fp->sclust = 0;
        fp->fsize = 0;
        res = write_entry(fp);
        if (res == FR_OK && old != 0) {
            res = remove_chain(fs, old);
        }
    }
    if (res == FR_OK && (created || (mode & FA_CREATE_ALWAYS))) {
        res = sync_fs(fs);
    }
    if (res == FR_OK) {
        *slot = OpenEntry{fp, fp->id, fp->dir_sect, fp->dir_ofs, (mode & FA_WRITE) != 0};
    }
    if (res != FR_OK) {
        fp->fs = nullptr;
    }
    return res;
}

FRESULT f_sync(FIL *fp)
{
    FRESULT res = validate_file(fp);
    if (res != FR_OK) {
        return res;
    }
    res = file_flush(fp);
    const bool modified = (fp->flag & FA_MODIFIED) != 0;
    if (res == FR_OK && modified) {
        res = write_entry(fp);
    }
    if (res == FR_OK && (fp->flag & FA_WRITE)) {
        res = sync_fs(fp->fs);
    }
    if (res != FR_OK && modified) {
        fp->flag |= FA_MODIFIED; // the entry did not reach the disk
    }
    return res;
}

FRESULT f_close(FIL *fp)
{
    const FRESULT res = f_sync(fp);
    if (fp != nullptr) {
        forget_open(fp);
        fp->fs = nullptr;
    }
    return res;
}

FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br)
{
    FRESULT res = begin_transfer(fp, buff, br, FA_READ);
    if (res != FR_OK) {
        return res;
    }
    BYTE *out = static_cast<BYTE *>(buff);
    FSIZE_t remain = fp->fsize > fp->fptr ? fp->fsize - fp->fptr : 0;
    if (remain > btr) {
        remain = btr;
    }
    while (remain > 0) {
        Span s;
        res = file_span(fp, remain, false, s);
        if (res != FR_OK) {
            return res;
        }
        res = file_load(fp, s.sect, true);
        if (res != FR_OK) {
            return res;
        }
        memcpy(out, fp->buf + s.ofs, s.n);
        out += s.n;
        fp->fptr += s.n;
        *br += s.n;
        remain -= s.n;
    }
    return FR_OK;
}

FRESULT f_write(FIL *fp, const void *buff, UINT btw, UINT *bw)
{
    FRESULT res = begin_transfer(fp, buff, bw, FA_WRITE);
    if (res != FR_OK) {
        return res;
    }
    if (disk_status(fp->fs->pdrv) & STA_PROTECT) {
        return FR_WRITE_PROTECTED;
    }
    const BYTE *in = static_cast<const BYTE *>(buff);
    FSIZE_t remain = btw;
    if (fp->fptr + remain > MAX_FILE_SIZE) {
        remain = MAX_FILE_SIZE - fp->fptr;
    }
    while (remain > 0) {
        Span s;
        res = file_span(fp, remain, true, s);
        if (res != FR_OK) {
            return res;
        }
        if (s.n == 0) {
            break; // the volume is full
        }
        const bool whole = s.ofs == 0 && s.n == SS;
        res = file_load(fp, s.sect, !whole && fp->fptr - s.ofs < fp->fsize);
        if (res != FR_OK) {
            return res;
        }
        memcpy(fp->buf + s.ofs, in, s.n);
        fp->buf_dirty = 1;
        in += s.n;
        fp->fptr += s.n;
        *bw += s.n;
        remain -= s.n;
        if (fp->fptr > fp->fsize) {
            fp->fsize = fp->fptr;
        }
        fp->flag |= FA_MODIFIED;
    }
    return FR_OK;
}

FRESULT f_lseek(FIL *fp, FSIZE_t ofs)
{
    FRESULT res = validate_file(fp);
    if (res != FR_OK) {
        return res;
    }
    if (ofs > fp->fsize) {
        if (!(fp->flag & FA_WRITE)) {
            ofs = fp->fsize;
        } else {
            if (ofs > MAX_FILE_SIZE) {
                return FR_INVALID_PARAMETER;
            }
            // Grow with zeros, so no old card data shows through. A growth
            // that fails is undone: the size, the clusters and the position
            // are as they were.
            static const BYTE zeros[64] = {};
            const FSIZE_t old_size = fp->fsize;
            const FSIZE_t old_ptr = fp->fptr;
            fp->fptr = fp->fsize;
            while (fp->fptr < ofs) {
                const FSIZE_t left = ofs - fp->fptr;
                UINT bw;
                res = f_write(fp, zeros, UINT(left < sizeof(zeros) ? left : sizeof(zeros)), &bw);
                if (res == FR_OK && bw == 0) {
                    res = FR_DENIED; // the volume is full
                }
                if (res != FR_OK) {
                    fp->fptr = old_size;
                    (void)f_truncate(fp);
                    fp->fptr = old_ptr;
                    return res;
                }
            }
            return FR_OK;
        }
    }
    fp->fptr = ofs;
    return FR_OK;
}

FRESULT f_truncate(FIL *fp)
{
    FRESULT res = validate_file(fp);
    if (res != FR_OK) {
        return res;
    }
    if (!(fp->flag & FA_WRITE)) {
        return FR_DENIED;
    }
    if (fp->fptr >= fp->fsize) {
        return FR_OK;
    }
    // The buffered sector may lie in a cluster about to be freed: write it
    // now and forget it, so it is never written there later.
    res = file_flush(fp);
    if (res != FR_OK) {
        return res;
    }
    fp->buf_sect = 0;
    FATFS *fs = fp->fs;
    const DWORD cluster_bytes = DWORD(fs->csize) * SS;
    if (fp->fptr == 0) {
        res = remove_chain(fs, fp->sclust);
        fp->sclust = 0;
    } else {
        DWORD last;
        res = file_cluster(fp, DWORD((fp->fptr - 1) / cluster_bytes), false, last);
        DWORD next = 0;
        if (res == FR_OK) {
            res = next_cluster(fs, last, next);
        }
        if (res == FR_OK && next != 0) {
            res = put_fat(fs, last, CLUSTER_MASK);
            if (res == FR_OK) {
                res = remove_chain(fs, next);
            }
        }
    }
    if (res != FR_OK) {
        return res;
    }
    fp->fsize = fp->fptr;
    fp->clust_index = 0xFFFFFFFF;
    fp->flag |= FA_MODIFIED;
    return FR_OK;
}

FRESULT f_stat(const char *path, FILINFO *fno)
{
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    FATFS *fs;
    Resolved r;
    Found f;
    const FRESULT res = find_entry(path, false, fs, *wb.get(), r, f);
    if (res != FR_OK) {
        return res;
    }
    fill_info(f.entry, nullptr, fno);
    if (fno != nullptr && f.has_lfn) {
        memcpy(fno->fname, wb.get()->text, sizeof(fno->fname));
    }
    return FR_OK;
}

FRESULT f_unlink(const char *path)
{
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    Work &w = *wb.get();
    FATFS *fs;
    Resolved r;
    Found f;
    FRESULT res = find_entry(path, true, fs, w, r, f);
    if (res != FR_OK) {
        return res;
    }
    if (f.entry[DIR_Attr] & AM_RDO) {
        return FR_DENIED;
    }
    if (entry_is_open(fs, f.sfn)) {
        return FR_LOCKED;
    }
    const DWORD clst = entry_cluster(f.entry);
    if (f.entry[DIR_Attr] & AM_DIR) {
        bool empty;
        res = valid_cluster(fs, clst) ? dir_is_empty(fs, clst, w, empty) : FR_INT_ERR;
        if (res != FR_OK) {
            return res;
        }
        if (!empty) {
            return FR_DENIED;
        }
    }
    res = dir_remove(fs, f);
    if (res == FR_OK && clst != 0) {
        res = remove_chain(fs, clst);
    }
    return res == FR_OK ? sync_fs(fs) : res;
}

FRESULT f_mkdir(const char *path)
{
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    Work &w = *wb.get();
    FATFS *fs;
    Resolved r;
    Found f;
    FRESULT res = find_path(path, true, fs, w, r, f);
    if (res == FR_OK) {
        return FR_EXIST;
    }
    if (res != FR_NO_FILE) {
        return res;
    }
    DWORD clst;
    res = create_zeroed_cluster(fs, 0, clst);
    if (res != FR_OK) {
        return res;
    }
    // "." and ".." open the new directory (".." of a top directory is 0).
    res = move_window(fs, clst2sect(fs, clst));
    if (res != FR_OK) {
        return res;
    }
    for (UINT i = 0; i < 2; i++) {
        BYTE *e = fs->win + i * DIR_ENTRY_SIZE;
        memset(e, ' ', 11);
        e[0] = '.';
        if (i == 1) {
            e[1] = '.';
        }
        e[DIR_Attr] = AM_DIR;
        put_times(e, true);
        set_entry_cluster(e, i == 0 ? clst : stored_dir_cluster(fs, r.dclust));
    }
    fs->wflag = 1;
    DirPos p;
    BYTE *e;
    res = dir_register(fs, r.dclust, w.text, r.len, AM_DIR, clst, w, p, e);
    if (res != FR_OK) {
        (void)remove_chain(fs, clst);
        (void)sync_fs(fs);
        return res;
    }
    return sync_fs(fs);
}

FRESULT f_rename(const char *path_old, const char *path_new)
{
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    Work &w = *wb.get();
    FATFS *fs;
    Resolved r;
    Found old_f;
    FRESULT res = find_entry(path_old, true, fs, w, r, old_f);
    if (res != FR_OK) {
        return res;
    }
    if (entry_is_open(fs, old_f.sfn)) {
        return FR_LOCKED;
    }
    const bool is_dir = (old_f.entry[DIR_Attr] & AM_DIR) != 0;
    const DWORD moved = entry_cluster(old_f.entry);
    Resolved nr;
    nr.avoid = is_dir ? moved : 0;
    res = follow_path(fs, path_new, w, nr);
    if (res != FR_OK) {
        return res;
    }
    if (nr.is_root || nr.passed_avoid || (is_dir && nr.dclust == moved)) {
        return FR_INVALID_NAME; // a directory cannot move into itself
    }
    Found existing;
    res = dir_find(fs, nr.dclust, w.text, nr.len, w, existing);
    if (res == FR_OK) {
        return FR_EXIST;
    }
    if (res != FR_NO_FILE) {
        return res;
    }
    DirPos p;
    BYTE *e;
    res = dir_register(fs, nr.dclust, w.text, nr.len, old_f.entry[DIR_Attr], moved, w, p, e);
    if (res != FR_OK) {
        return res;
    }
    // Keep everything of the old entry but its name.
    memcpy(e + DIR_Attr, old_f.entry + DIR_Attr, DIR_ENTRY_SIZE - DIR_Attr);
    e[DIR_NTres] = 0;
    fs->wflag = 1;
    res = dir_remove(fs, old_f);
    if (res == FR_OK && is_dir && nr.dclust != old_f.sfn.sclust && valid_cluster(fs, moved)) {
        // The moved directory's ".." names its new parent.
        res = move_window(fs, clst2sect(fs, moved));
        if (res == FR_OK) {
            BYTE *dotdot = fs->win + DIR_ENTRY_SIZE;
            if (dotdot[0] == '.' && dotdot[1] == '.') {
                set_entry_cluster(dotdot, stored_dir_cluster(fs, nr.dclust));
                fs->wflag = 1;
            }
        }
    }
    return res == FR_OK ? sync_fs(fs) : res;
}

FRESULT f_utime(const char *path, const FILINFO *fno)
{
    if (fno == nullptr) {
        return FR_INVALID_PARAMETER;
    }
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    FATFS *fs;
    Resolved r;
    Found f;
    FRESULT res = find_entry(path, true, fs, *wb.get(), r, f);
    if (res != FR_OK) {
        return res;
    }
    BYTE *e;
    res = dir_entry(fs, f.sfn, e);
    if (res != FR_OK) {
        return res;
    }
    st16(e + DIR_WrtTime, fno->ftime);
    st16(e + DIR_WrtDate, fno->fdate);
    fs->wflag = 1;
    return sync_fs(fs);
}

FRESULT f_opendir(FF_DIR *dp, const char *path)
{
    if (dp == nullptr) {
        return FR_INVALID_OBJECT;
    }
    dp->fs = nullptr;
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    FATFS *fs;
    Resolved r;
    Found f;
    const FRESULT res = find_path(path, false, fs, *wb.get(), r, f);
    if (res != FR_OK) {
        return res == FR_NO_FILE ? FR_NO_PATH : res;
    }
    DWORD clst = fs->dirbase;
    if (!r.is_root) {
        if (!(f.entry[DIR_Attr] & AM_DIR)) {
            return FR_NO_PATH;
        }
        clst = dir_cluster(fs, f.entry);
        if (!valid_cluster(fs, clst)) {
            return FR_INT_ERR;
        }
    }
    dp->fs = fs;
    dp->id = fs->id;
    dp->sclust = clst;
    dp->index = 0;
    return FR_OK;
}

FRESULT f_readdir(FF_DIR *dp, FILINFO *fno)
{
    if (!valid_dir(dp)) {
        return FR_INVALID_OBJECT;
    }
    if (fno == nullptr) {
        dp->index = 0;
        return FR_OK;
    }
    fno->fname[0] = 0;
    WorkBuffer wb;
    if (wb.get() == nullptr) {
        return FR_NOT_ENOUGH_CORE;
    }
    DirPos p;
    DWORD first_index;
    bool any = false;
    const DWORD from = dp->index;
    const FRESULT res = dir_scan(dp->fs, dp->sclust, from, *wb.get(), p, first_index,
                                 [&](const BYTE *e, const LongName *lfn, DWORD) {
                                     if (e[DIR_Name] == '.') {
                                         return false;
                                     }
                                     fill_info(e, lfn, fno);
                                     any = true;
                                     return true;
                                 });
    if (res == FR_NO_FILE) {
        dp->index = MAX_DIR_ENTRIES;
        return FR_OK;
    }
    if (res != FR_OK) {
        return res;
    }
    dp->index = any ? p.index + 1 : MAX_DIR_ENTRIES;
    return FR_OK;
}

FRESULT f_closedir(FF_DIR *dp)
{
    if (!valid_dir(dp)) {
        return FR_INVALID_OBJECT;
    }
    dp->fs = nullptr;
    return FR_OK;
}

FRESULT f_getfree(const char *path, DWORD *nclst, FATFS **fatfs)
{
    if (nclst == nullptr || fatfs == nullptr) {
        return FR_INVALID_PARAMETER;
    }
    const char *p = path == nullptr ? "" : path;
    FRESULT res = HK_FatName::strip_drive(p);
    if (res != FR_OK) {
        return res;
    }
    FATFS *fs;
    res = find_volume(&fs, false);
    if (res != FR_OK) {
        return res;
    }
    if (fs->free_clst == FREE_UNKNOWN || fs->free_clst > fs->n_fatent - 2) {
        DWORD count = 0;
        for (DWORD c = 2; c < fs->n_fatent; c++) {
            DWORD v;
            res = get_fat(fs, c, v);
            if (res != FR_OK) {
                return res;
            }
            if (v == 0) {
                count++;
            }
        }
        fs->free_clst = count;
        fs->fsi_flag = 1;
    }
    *nclst = fs->free_clst;
    *fatfs = fs;
    return FR_OK;
}

// The format calls this first: whatever is mounted must be read again.
void hk_fat_forget_volume();
void hk_fat_forget_volume()
{
    if (g_fs != nullptr) {
        g_fs->fs_type = 0;
    }
}

/*
 * Carries POSIX-style file calls onto the FAT library, with descriptors that index a table of
 * heap-allocated slots. The file calls first ask file_op_allowed, then hold the file-system
 * semaphore, bring back a card that is owed a remount, and only then look at their slot. After a
 * disk error, open, write, stat and opendir may remount the card and try once more; the remount
 * reopens the files in the table at their old positions and marks as lost those it cannot carry
 * over. Growing a file by a seek gives up the semaphore between steps, and formatting is only
 * requested by the caller and carried out on the io thread.
 */
#include "filesystem/HK_Filesystem_FATFS.hpp"

#include "hal/HK_Time.hpp"
#include "hal/Util.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>

namespace {

constexpr uint32_t FAT_SECTOR_BYTES = 512;
// File-type bits that stat puts into st_mode; for a named entry the permission bits are ORed in.
constexpr int MODE_DIR = 0x4000;
constexpr int MODE_REG = 0x8000;
constexpr unsigned FILE_UID = 1000;
constexpr unsigned FILE_GID = 1000;

// FAT results 0..19 as errno values; 20 and above are EBADMSG.
constexpr int FRESULT_ERRNO[] = {
    0,      // FR_OK
    EIO,    // FR_DISK_ERR
    EPERM,  // FR_INT_ERR
    EBUSY,  // FR_NOT_READY
    ENOENT, // FR_NO_FILE
    ENOENT, // FR_NO_PATH
    EINVAL, // FR_INVALID_NAME
    EACCES, // FR_DENIED
    EEXIST, // FR_EXIST
    EINVAL, // FR_INVALID_OBJECT
    EROFS,  // FR_WRITE_PROTECTED
    ENXIO,  // FR_INVALID_DRIVE
    ENOSPC, // FR_NOT_ENABLED
    ENXIO,  // FR_NO_FILESYSTEM
    EINVAL, // FR_MKFS_ABORTED
    EBUSY,  // FR_TIMEOUT
    EBUSY,  // FR_LOCKED
    ENOMEM, // FR_NOT_ENOUGH_CORE
    EMFILE, // FR_TOO_MANY_OPEN_FILES
    EINVAL, // FR_INVALID_PARAMETER
};
constexpr int EBADMSG_NUMBER = 77;

// Holds the file-system semaphore for a scope.
class FSLock {
public:
    // The services must be set before a lock is made, so callers check for null first. The
    // semaphore is recursive, so a thread that already holds it may take it again, but it is free
    // for others only after the outermost lock ends.
    explicit FSLock(HK_FilesystemServices *s) : _s(s) { _s->fs_take(); }
    ~FSLock() { _s->fs_give(); }
    FSLock(const FSLock &) = delete;
    FSLock &operator=(const FSLock &) = delete;

private:
    HK_FilesystemServices *_s;
};

// Returns a malloc'ed copy, terminator included, or null when memory is out. The slot keeps the
// copy because a remount needs the path again long after the caller's string may be gone;
// free_slot releases it.
char *copy_of(const char *s)
{
    const size_t n = strlen(s) + 1;
    char *c = static_cast<char *>(malloc(n));
    if (c != nullptr) {
        memcpy(c, s, n);
    }
    return c;
}

} // namespace

// The result is the index into the table, so the table must keep the order of the FAT codes: 7
// (FR_DENIED) gives EACCES. The bounds checks cover codes on either side of it.
int HK_Filesystem_FATFS::fresult_to_errno(int fresult)
{
    if (fresult < 0) {
        return EBADMSG_NUMBER;
    }
    if (fresult >= int(sizeof(FRESULT_ERRNO) / sizeof(FRESULT_ERRNO[0]))) {
        return EBADMSG_NUMBER;
    }
    return FRESULT_ERRNO[fresult];
}

// Only the pointer is kept, so the services object must outlive its use here.
void HK_Filesystem_FATFS::set_services(HK_FilesystemServices *services)
{
    _services = services;
}

bool HK_Filesystem_FATFS::soft_armed()
{
    return _services != nullptr && _services->soft_armed();
}

// Refused calls say why: no board services yet, or the main thread while
// armed (flying never waits for the card).
bool HK_Filesystem_FATFS::file_op_allowed()
{
    if (_services == nullptr) {
        errno = ENODEV;
        return false;
    }
    if (_services->soft_armed() && _services->in_main_thread()) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Asks the same question as file_op_allowed but leaves errno alone. It is asked again after an
// error because the vehicle may have been armed since the call began, and a remount would then
// make the main thread wait. The services must be set.
bool HK_Filesystem_FATFS::may_retry()
{
    return !(_services->soft_armed() && _services->in_main_thread());
}

// Mounts the card anew and carries the open files over. A true result means the card is back, not
// that every file survived: each slot's lost mark tells that. Callers hold the file-system
// semaphore, since the slots are rewritten here.
bool HK_Filesystem_FATFS::remount_file_system()
{
    _services->expect_delay_ms(REMOUNT_DELAY_MS);
    if (!_remount_needed) {
        _services->sdcard_stop();
    }
    if (!_services->sdcard_retry()) {
        // The mark stays set until a later attempt succeeds, so the next call that goes through
        // remount_if_needed tries again. The expected delay is ended on this path as well as on
        // the good one.
        _remount_needed = true;
        _services->expect_delay_ms(0);
        return false;
    }
    _remount_needed = false;
    for (uint8_t i = FIRST_FD; i < MAX_FILES; i++) {
        FileSlot *s = _files[i];
        // A file once lost stays lost through later remounts; its slot is given back by close.
        if (s == nullptr || s->lost) {
            continue;
        }
        // Flags and position are saved now because the memset below wipes the file object, which
        // belongs to the old mount.
        const BYTE flags = s->fh.flag;
        const FSIZE_t pos = s->fh.fptr;
        // What the file object held beyond the card is gone with the old
        // mount; such a file says so from now on rather than go on at a
        // position the card no longer backs.
        const bool kept = in_step_with_card(s->fh);
        memset(&s->fh, 0, sizeof(s->fh));
        if (!kept) {
            s->lost = true;
            continue;
        }
        BYTE mode = 0;
        if (flags & FA_READ) {
            mode |= FA_READ;
        }
        // FA_OPEN_ALWAYS keeps the contents of an existing file and creates a missing one;
        // FA_CREATE_ALWAYS here would empty each file being written.
        if (flags & FA_WRITE) {
            mode |= FA_WRITE | FA_OPEN_ALWAYS;
        }
        // The position is compared as well because a seek in a read-only file stops at its end: a
        // file saved at 5000 that now has 3000 bytes would otherwise go on from 3000 unnoticed.
        if (f_open(&s->fh, s->name, mode) != FR_OK || f_lseek(&s->fh, pos) != FR_OK ||
            s->fh.fptr != pos) {
            (void)f_close(&s->fh);
            memset(&s->fh, 0, sizeof(s->fh));
            s->lost = true;
        }
    }
    _services->expect_delay_ms(0);
    return true;
}

// After a disk error, where waiting is allowed: remounts the card (after a
// pause when asked) and says whether the call should be tried once more.
bool HK_Filesystem_FATFS::remounted_after(FRESULT res, bool pause)
{
    // Only FR_DISK_ERR speaks of the card itself; results such as a missing file would come out
    // the same after a remount.
    if (res != FR_DISK_ERR || !may_retry()) {
        return false;
    }
    if (pause) {
        _services->delay_ms(RETRY_DELAY_MS);
    }
    return remount_file_system();
}

// Costs nothing while the card is in order. A caller must run it before it judges a slot, since
// the remount may mark that slot as lost.
bool HK_Filesystem_FATFS::remount_if_needed()
{
    if (_remount_needed && !remount_file_system()) {
        errno = EIO;
        return false;
    }
    return true;
}

HK_Filesystem_FATFS::FileSlot *HK_Filesystem_FATFS::slot(int fd)
{
    if (fd < FIRST_FD || fd >= MAX_FILES) {
        return nullptr;
    }
    return _files[fd];
}

HK_Filesystem_FATFS::FileSlot *HK_Filesystem_FATFS::open_slot(int fd)
{
    FileSlot *s = slot(fd);
    if (s == nullptr) {
        errno = EBADF;
    }
    return s;
}

// The check for calls that use the file's contents or position. close uses open_slot instead,
// because a lost file must still be closable.
HK_Filesystem_FATFS::FileSlot *HK_Filesystem_FATFS::usable_slot(int fd)
{
    FileSlot *s = open_slot(fd);
    if (s != nullptr && s->lost) {
        errno = EIO;
        return nullptr;
    }
    if (s != nullptr && s->growing) {
        errno = EBUSY;
        return nullptr;
    }
    return s;
}

// True when the buffer holds no unwritten bytes and no change waits for f_sync. Only such a file
// can be reopened after a remount without losing data, so a file written since its last sync is
// marked lost.
bool HK_Filesystem_FATFS::in_step_with_card(const FIL &fh)
{
    return fh.buf_dirty == 0 && (fh.flag & FA_MODIFIED) == 0;
}

// Copies the fields a write moves, but not the buffer's contents; return_to therefore drops the
// buffer.
HK_Filesystem_FATFS::FileMark HK_Filesystem_FATFS::mark_of(const FIL &fh)
{
    return FileMark{fh.fptr, fh.fsize, fh.sclust, fh.clust, fh.clust_index, fh.flag};
}

void HK_Filesystem_FATFS::return_to(FIL &fh, const FileMark &m)
{
    fh.fptr = m.fptr;
    fh.fsize = m.fsize;
    fh.sclust = m.sclust;
    fh.clust = m.clust;
    fh.clust_index = m.clust_index;
    fh.flag = m.flag;
    // The buffer may hold bytes of the failed write, so it is marked as holding no sector and is
    // read again when needed. This is right only for a file that was in step before the write;
    // otherwise earlier unwritten bytes would vanish silently.
    fh.buf_sect = 0;
    fh.buf_dirty = 0;
}

// Sets errno only on failure. Callers that free a slot or handle do so first, so that errno is set
// last.
int HK_Filesystem_FATFS::posix_result(FRESULT res)
{
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        return -1;
    }
    return 0;
}

// Runs one FAT call under the semaphore and turns its result into 0 or -1. The call is run before
// this returns, so lambdas that capture the caller's arguments by reference are fine.
template <typename Call> int HK_Filesystem_FATFS::locked_call(Call call)
{
    if (!file_op_allowed()) {
        return -1;
    }
    FSLock lock(_services);
    return posix_result(call());
}

// Frees the memory only and does not close the FAT file; callers do that first where the file
// object is still usable. fd must be in range.
void HK_Filesystem_FATFS::free_slot(int fd)
{
    FileSlot *s = _files[fd];
    _files[fd] = nullptr;
    if (s != nullptr) {
        free(s->name);
        free(s);
    }
}

int HK_Filesystem_FATFS::open(const char *pathname, int flags, bool)
{
    if (!file_op_allowed()) {
        return -1;
    }
    if (pathname == nullptr) {
        errno = EINVAL;
        return -1;
    }
    FSLock lock(_services);
    if (!remount_if_needed()) {
        return -1;
    }
    int fd = -1;
    // The lowest empty slot is taken, so a descriptor number is used again soon after its close.
    for (int i = FIRST_FD; i < MAX_FILES; i++) {
        if (_files[i] == nullptr) {
            fd = i;
            break;
        }
    }
    if (fd < 0) {
        errno = ENFILE;
        return -1;
    }
    FileSlot *s = static_cast<FileSlot *>(calloc(1, sizeof(FileSlot)));
    // A failed calloc leaves name null too, so the one test below covers both allocations, and
    // free accepts a null s.
    char *name = s != nullptr ? copy_of(pathname) : nullptr;
    if (name == nullptr) {
        free(s);
        errno = ENOMEM;
        return -1;
    }
    s->name = name;
    _files[fd] = s;

    BYTE mode = 0;
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        mode = FA_READ;
        break;
    case O_WRONLY:
        mode = FA_WRITE;
        break;
    default:
        mode = FA_READ | FA_WRITE;
        break;
    }
    if (flags & O_CREAT) {
        // O_CREAT alone opens an existing file with its contents or creates it; together with
        // O_TRUNC an existing file is emptied.
        mode |= (flags & O_TRUNC) ? FA_CREATE_ALWAYS : FA_OPEN_ALWAYS;
    }
    FRESULT res = f_open(&s->fh, name, mode);
    if (remounted_after(res, true)) {
        res = f_open(&s->fh, name, mode);
    }
    if (res != FR_OK) {
        errno = fresult_to_errno(res);
        free_slot(fd);
        return -1;
    }
    if (flags & O_APPEND) {
        // The move to the end happens once, at open. Later writes start from the file's own
        // position, wherever lseek has put it.
        res = f_lseek(&s->fh, s->fh.fsize);
        if (res != FR_OK) {
            (void)f_close(&s->fh);
            errno = fresult_to_errno(res);
            free_slot(fd);
            return -1;
        }
    }
    return fd;
}

int HK_Filesystem_FATFS::close(int fd)
{
    if (!file_op_allowed()) {
        return -1;
    }
    FSLock lock(_services);
    FileSlot *s = open_slot(fd);
    if (s == nullptr) {
        return -1;
    }
    // grow_to lets go of the semaphore between steps and looks the slot up again; freeing it
    // meanwhile would leave grow_to with a null slot.
    if (s->growing) {
        errno = EBUSY;
        return -1;
    }
    // Whatever happens the slot is freed; a file object of a mount that
    // is owed a remount is not written through.
    if (!remount_if_needed() || s->lost) {
        // The remount is tried before lost is read, as the remount itself can set it. EIO tells
        // the caller that data may not have reached the card, and the descriptor is gone all the
        // same.
        free_slot(fd);
        errno = EIO;
        return -1;
    }
    const FRESULT res = f_close(&s->fh);
    free_slot(fd);
    return posix_result(res);
}

int32_t HK_Filesystem_FATFS::read(int fd, void *buf, uint32_t count)
{
    if (!file_op_allowed()) {
        return -1;
    }
    FSLock lock(_services);
    if (!remount_if_needed()) {
        return -1;
    }
    FileSlot *s = usable_slot(fd);
    if (s == nullptr) {
        return -1;
    }
    if (buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    if (count > 0) {
        // At the end of the file the call returns 0 and the first byte of buf is zero.
        out[0] = 0;
    }
    const bool dma_safe = _services->is_dma_safe(buf, count);
    uint32_t total = 0;
    while (total < count) {
        const uint32_t remain = count - total;
        // A buffer DMA can reach goes to the FAT layer in one piece; any other is split. With two
        // and a half chunks left, the requests are one chunk, one chunk and the half.
        const UINT ask = UINT((dma_safe || remain < CHUNK_BYTES) ? remain : CHUNK_BYTES);
        UINT got = 0;
        if (posix_result(f_read(&s->fh, out + total, ask, &got)) != 0) {
            return -1;
        }
        if (got > ask) {
            errno = EIO;
            return -1;
        }
        total += got;
        // Fewer bytes than asked for means the end of the file, so a short count is a normal
        // result. An error in a later chunk gives -1, not the count so far.
        if (got < ask) {
            break;
        }
    }
    return int32_t(total);
}

// One transfer of a write. A disk error leaves the file object past what
// the card holds (the position moved over bytes still in its buffer), so
// the write is undone there first. A file that was in step with the card
// is then written again, from the same position, after a remount; one
// that was not has lost data and the remount marks it so.
FRESULT HK_Filesystem_FATFS::write_chunk(int fd, const uint8_t *data, UINT n, UINT &written)
{
    FileSlot *s = _files[fd];
    // Both are taken before f_write, which changes the fields they are read from.
    bool in_step = in_step_with_card(s->fh);
    FileMark mark = mark_of(s->fh);
    FRESULT res = f_write(&s->fh, data, n, &written);
    if (res == FR_OK) {
        return res;
    }
    written = 0;
    // An in-step file goes back completely and so still counts as in step when the remount looks
    // at it, which then reopens it at the old position. Otherwise only the position goes back: the
    // buffer and flags stay, so the remount sees unsaved data and marks the file lost.
    if (in_step) {
        return_to(s->fh, mark);
    } else {
        s->fh.fptr = mark.fptr;
    }
    if (!remounted_after(res, true)) {
        return res;
    }
    // The remount may have failed to reopen this very file; its file object is then zeroed and
    // must not be written.
    if (_files[fd] != s || s->lost) {
        return FR_DISK_ERR;
    }
    // The remount filled the file object afresh, so the earlier mark no longer describes it and a
    // new one is needed for the second undo.
    in_step = in_step_with_card(s->fh);
    mark = mark_of(s->fh);
    res = f_write(&s->fh, data, n, &written);
    if (res != FR_OK) {
        written = 0;
        if (in_step) {
            return_to(s->fh, mark);
        } else {
            s->fh.fptr = mark.fptr;
        }
        if (res == FR_DISK_ERR) {
            _remount_needed = true; // the next call brings the card back first
        }
    }
    return res;
}

int32_t HK_Filesystem_FATFS::write(int fd, const void *buf, uint32_t count)
{
    if (!file_op_allowed()) {
        return -1;
    }
    FSLock lock(_services);
    if (!remount_if_needed()) {
        return -1;
    }
    FileSlot *s = usable_slot(fd);
    if (s == nullptr) {
        return -1;
    }
    if (buf == nullptr && count > 0) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) {
        errno = EIO; // nothing written is a failed write
        return -1;
    }
    // The position must stay within what lseek and stat can report.
    if (int64_t(s->fh.fptr) >= MAX_POSITION) {
        errno = EFBIG;
        return -1;
    }
    // The sum is made in 64 bits, so it cannot wrap. With 100 bytes left below MAX_POSITION, a
    // request for 512 writes 100 and returns that count.
    if (int64_t(s->fh.fptr) + count > MAX_POSITION) {
        count = uint32_t(MAX_POSITION - int64_t(s->fh.fptr));
    }
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    const bool dma_safe = _services->is_dma_safe(buf, count);
    uint32_t total = 0;
    while (total < count) {
        const uint32_t remain = count - total;
        const UINT ask = UINT((dma_safe || remain < CHUNK_BYTES) ? remain : CHUNK_BYTES);
        UINT done = 0;
        if (posix_result(write_chunk(fd, in + total, ask, done)) != 0) {
            return -1;
        }
        // No progress without an error would otherwise be taken for a short write; it is reported
        // as EIO.
        if (done == 0 || done > ask) {
            errno = EIO;
            return -1;
        }
        total += done;
        // The FAT library writes less than asked when the volume is full; what did fit is returned
        // as a short count.
        if (done < ask) {
            break;
        }
    }
    return int32_t(total);
}

int HK_Filesystem_FATFS::fsync(int fd)
{
    if (!file_op_allowed()) {
        return -1;
    }
    FSLock lock(_services);
    if (!remount_if_needed()) {
        return -1;
    }
    FileSlot *s = usable_slot(fd);
    if (s == nullptr) {
        return -1;
    }
    return posix_result(f_sync(&s->fh));
}

int32_t HK_Filesystem_FATFS::lseek(int fd, int32_t offset, int whence)
{
    if (!file_op_allowed()) {
        return -1;
    }
    // pos is declared outside the block so that the lock ends before grow_to runs. With this outer
    // lock still held, the recursive semaphore would never be free between the growing steps.
    int64_t pos;
    {
        FSLock lock(_services);
        if (!remount_if_needed()) {
            return -1;
        }
        FileSlot *s = usable_slot(fd);
        if (s == nullptr) {
            return -1;
        }
        switch (whence) {
        case SEEK_SET:
            // The sums below are made in 64 bits, so a large offset is caught by the range checks
            // and does not wrap.
            pos = offset;
            break;
        case SEEK_CUR:
            pos = int64_t(s->fh.fptr) + offset;
            break;
        case SEEK_END:
            pos = int64_t(s->fh.fsize) + offset;
            break;
        default:
            errno = EINVAL;
            return -1;
        }
        if (pos < 0) {
            errno = EINVAL; // before the start of the file
            return -1;
        }
        if (pos > MAX_POSITION) {
            errno = EOVERFLOW; // the result could not be returned
            return -1;
        }
        // A target inside the file, or any target in a file not open for writing, takes one seek.
        // The FAT library stops a read-only seek at the end of the file, so the position reached
        // is returned, not the one asked for.
        if (FSIZE_t(pos) <= s->fh.fsize || (s->fh.flag & FA_WRITE) == 0) {
            if (posix_result(f_lseek(&s->fh, FSIZE_t(pos))) != 0) {
                return -1;
            }
            return int32_t(s->fh.fptr);
        }
        if (!volume_holds(s->fh, FSIZE_t(pos))) {
            return -1;
        }
        // Set while the semaphore is still held, so no other call can use or close the descriptor
        // before grow_to takes its first step.
        s->growing = true;
    }
    return grow_to(fd, FSIZE_t(pos));
}

bool HK_Filesystem_FATFS::volume_holds(const FIL &fh, FSIZE_t size)
{
    DWORD free_clusters;
    FATFS *fs;
    if (posix_result(f_getfree("/", &free_clusters, &fs)) != 0) {
        return false;
    }
    const FSIZE_t cluster_bytes = FSIZE_t(fs->csize) * FAT_SECTOR_BYTES;
    // Both sizes are rounded up to whole clusters. With 64 sectors a cluster is 32768 bytes:
    // growing from 40000 to 100000 bytes goes from 2 clusters to 4, so 2 must be free.
    const FSIZE_t have = (fh.fsize + cluster_bytes - 1) / cluster_bytes;
    const FSIZE_t need = (size + cluster_bytes - 1) / cluster_bytes;
    if (need > have && need - have > free_clusters) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Each step takes the semaphore afresh, so other users of the card get
// their turn between steps; the slot is marked growing meanwhile, so no
// other call on this descriptor sees a half-grown file.
int32_t HK_Filesystem_FATFS::grow_to(int fd, FSIZE_t size)
{
    FSIZE_t start_size = 0;
    FSIZE_t start_pos = 0;
    bool first = true;
    for (;;) {
        FSLock lock(_services);
        FileSlot *s = _files[fd];
        // Size and position are read under the first step's lock, not passed in, since a remount
        // may come between lseek's lock and this one.
        if (first) {
            start_size = s->fh.fsize;
            start_pos = s->fh.fptr;
            first = false;
        }
        if (s->lost || _remount_needed) {
            // A remount between steps dropped the growth with the old mount.
            s->growing = false;
            errno = EIO;
            return -1;
        }
        // The file is shorter than size at each pass, so the subtraction cannot wrap; the last
        // step covers just what remains.
        const FSIZE_t step_end =
            size - s->fh.fsize > GROW_STEP_BYTES ? s->fh.fsize + GROW_STEP_BYTES : size;
        const FRESULT res = f_lseek(&s->fh, step_end);
        if (res != FR_OK) {
            // Undo the steps before this one (the FAT layer undid this one).
            s->fh.fptr = start_size;
            (void)f_truncate(&s->fh);
            // The undo used the position to say where to cut, so the caller's own is put back last
            // and a failed seek leaves it where it was.
            s->fh.fptr = start_pos;
            s->growing = false;
            // For a file being extended FR_DENIED means there was no room, so it is not given the
            // table's EACCES.
            errno = res == FR_DENIED ? ENOSPC : fresult_to_errno(res);
            return -1;
        }
        if (s->fh.fsize >= size) {
            s->growing = false;
            return int32_t(s->fh.fptr);
        }
    }
}

int HK_Filesystem_FATFS::stat(const char *name, struct stat *stbuf)
{
    if (!file_op_allowed()) {
        return -1;
    }
    if (name == nullptr || stbuf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    FSLock lock(_services);
    memset(stbuf, 0, sizeof(*stbuf));
    // The root has no directory entry of its own for f_stat to find, so it is answered here,
    // though only once the card is back if it was owed a remount.
    if (strcmp(name, "/") == 0 || strcmp(name, ".") == 0) {
        if (!remount_if_needed()) {
            return -1;
        }
        stbuf->st_mode = MODE_DIR;
        return 0;
    }
    if (!remount_if_needed()) {
        return -1;
    }
    FILINFO fno;
    FRESULT res = f_stat(name, &fno);
    if (remounted_after(res, false)) {
        res = f_stat(name, &fno);
    }
    if (posix_result(res) != 0) {
        return -1;
    }
    if (fno.fsize > FSIZE_t(MAX_POSITION)) {
        errno = EOVERFLOW; // st_size is 32 bits wide here
        return -1;
    }
    stbuf->st_size = off_t(fno.fsize);
    stbuf->st_mode =
        ((fno.fattrib & AM_DIR) ? MODE_DIR : MODE_REG) | ((fno.fattrib & AM_RDO) ? 0555 : 0777);
    stbuf->st_uid = FILE_UID;
    stbuf->st_gid = FILE_GID;
    struct tm tm = {};
    // FAT packs the time as 5 bits hour, 6 bits minute and 5 bits of two-second units: 0x6B55 is
    // 13:26:42. The date has 7 bits of years since 1980, 4 bits month and 5 bits day: 0x586F is 15
    // March 2024, so tm_year is 124 and tm_mon 2.
    tm.tm_sec = (fno.ftime & 0x1F) * 2;
    tm.tm_min = (fno.ftime >> 5) & 0x3F;
    tm.tm_hour = (fno.ftime >> 11) & 0x1F;
    tm.tm_mday = fno.fdate & 0x1F;
    tm.tm_mon = ((fno.fdate >> 5) & 0x0F) - 1;
    tm.tm_year = ((fno.fdate >> 9) & 0x7F) + 80;
    const time_t t = time_t(hk_mktime(&tm));
    stbuf->st_atime = t;
    stbuf->st_mtime = t;
    stbuf->st_ctime = t;
    return 0;
}

int HK_Filesystem_FATFS::unlink(const char *pathname)
{
    return locked_call([&] { return f_unlink(pathname); });
}

int HK_Filesystem_FATFS::mkdir(const char *pathname)
{
    return locked_call([&] { return f_mkdir(pathname); });
}

int HK_Filesystem_FATFS::rename(const char *oldpath, const char *newpath)
{
    return locked_call([&] { return f_rename(oldpath, newpath); });
}

void *HK_Filesystem_FATFS::opendir(const char *pathdir)
{
    if (!file_op_allowed()) {
        return nullptr;
    }
    FSLock lock(_services);
    if (!remount_if_needed()) {
        return nullptr;
    }
    // The caller gets this block as an opaque handle and must hand it to closedir, which frees it.
    DirSlot *d = static_cast<DirSlot *>(calloc(1, sizeof(DirSlot)));
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    FRESULT res = f_opendir(&d->dir, pathdir);
    if (remounted_after(res, false)) {
        res = f_opendir(&d->dir, pathdir);
    }
    if (res != FR_OK) {
        free(d);
        errno = fresult_to_errno(res);
        return nullptr;
    }
    return d;
}

HK_Filesystem_Backend::dirent *HK_Filesystem_FATFS::readdir(void *dirp)
{
    if (!file_op_allowed()) {
        return nullptr;
    }
    if (dirp == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    FSLock lock(_services);
    DirSlot *d = static_cast<DirSlot *>(dirp);
    FILINFO fno;
    const FRESULT res = f_readdir(&d->dir, &fno);
    // Set on success too: at the end of the directory the result is null with errno 0, which lets
    // the caller tell the end from a failure. The FAT library marks the end with an empty name.
    errno = fresult_to_errno(res);
    if (res != FR_OK || fno.fname[0] == 0) {
        return nullptr;
    }
    // The entry lives in the handle, so it holds until the next readdir on that handle or its
    // closedir, and two open directories do not disturb each other.
    fill_dirent(d->de, fno.fname, (fno.fattrib & AM_DIR) ? DT_DIR : DT_REG);
    return &d->de;
}

int HK_Filesystem_FATFS::closedir(void *dirp)
{
    if (!file_op_allowed()) {
        return -1;
    }
    if (dirp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    FSLock lock(_services);
    DirSlot *d = static_cast<DirSlot *>(dirp);
    const FRESULT res = f_closedir(&d->dir);
    // Freed whatever f_closedir says, so the handle must not be used again even after -1.
    free(d);
    return posix_result(res);
}

// Free and total bytes of the volume, or -1 with errno.
int64_t HK_Filesystem_FATFS::volume_bytes(bool free_only)
{
    if (!file_op_allowed()) {
        return -1;
    }
    FSLock lock(_services);
    if (!remount_if_needed()) {
        return -1;
    }
    DWORD clusters;
    FATFS *fs;
    if (posix_result(f_getfree("/", &clusters, &fs)) != 0) {
        return -1;
    }
    // n_fatent counts two reserved entries that stand for no cluster. With 1002 entries and 64
    // sectors per cluster the total is 1000 * 64 * 512 = 32768000 bytes.
    const DWORD counted = free_only ? clusters : fs->n_fatent - 2;
    // Widened before multiplying, as volumes over 4 GB would overflow 32 bits.
    return int64_t(counted) * fs->csize * FAT_SECTOR_BYTES;
}

int64_t HK_Filesystem_FATFS::disk_free(const char *)
{
    return volume_bytes(true);
}

int64_t HK_Filesystem_FATFS::disk_space(const char *)
{
    return volume_bytes(false);
}

bool HK_Filesystem_FATFS::set_mtime(const char *filename, const uint32_t mtime_sec)
{
    if (!file_op_allowed()) {
        return false;
    }
    const time_t t = time_t(mtime_sec);
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        errno = EINVAL; // before the first FAT date (1980)
        return false;
    }
    FILINFO fno = {};
    // The reverse of the unpacking in stat. 32-bit seconds end in 2106, year 126 after 1980, which
    // fits the 7 bits. Odd seconds are rounded down, so 43 is read back as 42.
    fno.fdate = WORD(tm.tm_mday | ((tm.tm_mon + 1) << 5) | ((tm.tm_year - 80) << 9));
    fno.ftime = WORD((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    FSLock lock(_services);
    return posix_result(f_utime(filename, &fno)) == 0;
}

bool HK_Filesystem_FATFS::retry_mount(void)
{
    if (!file_op_allowed()) {
        return false;
    }
    FSLock lock(_services);
    return _services->sdcard_retry();
}

void HK_Filesystem_FATFS::unmount(void)
{
    if (_services == nullptr) {
        return;
    }
    FSLock lock(_services);
    _services->sdcard_stop();
}

// Only records the request: true means it was accepted. The outcome comes later through the format
// status and a text message.
bool HK_Filesystem_FATFS::format(void)
{
    if (_services == nullptr) {
        errno = ENODEV;
        return false;
    }
    FSLock lock(_services);
    // One io callback is enough: it acts whenever a format is pending.
    if (!_format_registered) {
        _services->register_io_process(
            FUNCTOR_BIND_MEMBER(&HK_Filesystem_FATFS::format_handler, void));
        _format_registered = true;
    }
    _format_status = FormatStatus::PENDING;
    return true;
}

void HK_Filesystem_FATFS::format_handler()
{
    // The callback runs at 1 kHz, so with nothing pending it leaves before it takes the semaphore.
    if (_format_status != FormatStatus::PENDING) {
        return;
    }
    // Held through the whole format and the mount after it, so file calls on other threads wait
    // until both are over.
    FSLock lock(_services);
    _format_status = FormatStatus::IN_PROGRESS;
    _services->send_text(MAV_SEVERITY_NOTICE, "Formatting SDCard");
    void *buf = _services->malloc_dma(FAT_SECTOR_BYTES);
    // Stands when the buffer cannot be had, so that case is reported as "Format: Failed (17)"
    // without f_mkfs being run.
    FRESULT res = FR_NOT_ENOUGH_CORE;
    if (buf != nullptr) {
        res = f_mkfs("0:", nullptr, buf, FAT_SECTOR_BYTES);
        _services->free_dma(buf, FAT_SECTOR_BYTES);
    }
    char text[32];
    if (res != FR_OK) {
        _format_status = FormatStatus::FAILURE;
        HK_HAL::Util::snprintf(text, sizeof(text), "Format: Failed (%d)", int(res));
    } else {
        _format_status = FormatStatus::SUCCESS;
        HK_HAL::Util::snprintf(text, sizeof(text), "Format: OK");
    }
    _services->send_text(MAV_SEVERITY_NOTICE, text);
    // Stopped and started again after a failure as well, so that the volume now on the card is the
    // one mounted.
    _services->sdcard_stop();
    (void)_services->sdcard_retry();
}

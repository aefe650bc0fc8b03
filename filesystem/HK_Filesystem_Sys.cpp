/*
 * Presents system reports and memory images as read-only files. open() takes a slot, looks up the
 * name and has produce() fill a string from the installed producers, so later reads and seeks work
 * on a snapshot; flash.bin is instead read in place. The position of a name in FILE_NAMES selects
 * its producer and also drives the directory listing. The producers must be set before open() and
 * stay available while flash.bin is open, since read() asks them for the flash again.
 */
#include "filesystem/HK_Filesystem_Sys.hpp"

#include "hal/ExpandingString.hpp"
#include "storage/StorageManager.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>

// The order must match FileIndex below, because find_name() returns a position here and produce()
// switches on it.
const char *const HK_Filesystem_Sys::FILE_NAMES[NUM_FILES] = {
    "threads.txt",    "tasks.txt",      "dma.txt",     "memory.txt",
    "uarts.txt",      "timers.txt",     "can_log.txt", "can0_stats.txt",
    "can1_stats.txt", "crash_dump.bin", "storage.bin", "flash.bin",
};

namespace {

enum FileIndex : uint8_t {
    THREADS = 0,
    TASKS,
    DMA,
    MEMORY,
    UARTS,
    TIMERS,
    CAN_LOG,
    CAN0_STATS,
    CAN1_STATS,
    CRASH_DUMP,
    STORAGE,
    FLASH,
};

int find_name(const char *name)
{
    for (uint8_t i = 0; i < HK_Filesystem_Sys::NUM_FILES; i++) {
        if (strcmp(name, HK_Filesystem_Sys::FILE_NAMES[i]) == 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

HK_Filesystem_Sys::File *HK_Filesystem_Sys::file(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || !_files[fd].open) {
        return nullptr;
    }
    return &_files[fd];
}

// Fills f for file index; false when the file comes out empty.
bool HK_Filesystem_Sys::produce(uint8_t index, File &f)
{
    ExpandingString &s = *f.str;
    switch (index) {
    case THREADS:
        _producers->thread_info(s);
        break;
    case TASKS:
        _producers->task_info(s);
        break;
    case DMA:
        _producers->dma_info(s);
        break;
    case MEMORY:
        _producers->mem_info(s);
        break;
    case UARTS:
        _producers->uart_info(s);
        break;
    case TIMERS:
        _producers->timer_info(s);
        break;
    case CAN_LOG:
        (void)_producers->can_log(s);
        break;
    case CAN0_STATS:
        (void)_producers->can0_stats(s);
        break;
    case STORAGE: {
        // A copy with the packet-signing keys zeroed.
        const uint8_t *ptr;
        uint32_t size;
        // append() copies the storage into the file's own string, so the zeroing below changes
        // that copy and not the live storage.
        if (!_producers->storage(ptr, size) || size == 0 ||
            !s.append(reinterpret_cast<const char *>(ptr), size)) {
            break;
        }
        uint8_t *copy = reinterpret_cast<uint8_t *>(s.get_writeable_string());
        for (const auto &area : StorageManager::layout) {
            // The offset test keeps the length below from wrapping, and the clipping keeps memset
            // inside the copy: for a size of 100, an area at 90 of length 20 ends at 100 and has
            // 10 bytes zeroed.
            if (area.type == StorageManager::StorageKeys && uint32_t(area.offset) < size) {
                const uint32_t end = uint32_t(area.offset) + area.length;
                memset(copy + area.offset, 0, (end < size ? end : size) - area.offset);
            }
        }
        break;
    }
    case FLASH:
        if (_producers->flash() != nullptr) {
            // No copy is made: the string stays empty and read() takes the bytes from the flash
            // itself. Returning here skips the length taken from the string.
            f.flash_view = true;
            f.length = FLASH_SIZE;
            return true;
        }
        break;
    default:
        // The string stays empty, so such a name is listed but open() fails.
        break; // nothing on this board
    }
    f.length = s.get_length();
    return f.length > 0;
}

int HK_Filesystem_Sys::open(const char *fname, int flags, bool)
{
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    // A slot counts as taken only once its open flag is set, at the very end. The failure paths
    // therefore just delete the string and clear the slot.
    const int fd = first_closed_slot(_files);
    if (fd < 0) {
        return -1;
    }
    File &f = _files[fd];
    f = {};
    f.str = new (std::nothrow) ExpandingString();
    if (f.str == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const int index = fname != nullptr ? find_name(fname) : -1;
    if (index < 0 || _producers == nullptr) {
        delete f.str;
        f = {};
        errno = ENOENT;
        return -1;
    }
    if (!produce(uint8_t(index), f)) {
        // The string is asked before it is deleted: an empty result after a failed allocation is
        // reported as ENOMEM, any other as ENOENT.
        errno = f.str->has_failed_allocation() ? ENOMEM : ENOENT;
        delete f.str;
        f = {};
        return -1;
    }
    f.open = true;
    f.pos = 0;
    return fd;
}

int HK_Filesystem_Sys::close(int fd)
{
    File *f = file(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    delete f->str;
    *f = {};
    return 0;
}

int32_t HK_Filesystem_Sys::read(int fd, void *buf, uint32_t count)
{
    File *f = file(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    // pos stays at or below length, so the difference cannot wrap and a read at the end returns 0.
    const uint32_t n = count < f->length - f->pos ? count : f->length - f->pos;
    uint8_t *out = static_cast<uint8_t *>(buf);
    if (!f->flash_view) {
        memcpy(out, f->str->get_string() + f->pos, n);
    } else {
        const uint8_t *flash = _producers->flash();
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t at = f->pos + i;
            // Bytes of the storage range read as 0xFF, like erased flash, so its contents do not
            // come out through flash.bin. The test is made per byte because one read may cross the
            // border: starting 2 bytes before the range, the first two are real and the next ones
            // 0xFF.
            const bool storage =
                at >= FLASH_STORAGE_OFFSET && at < FLASH_STORAGE_OFFSET + FLASH_STORAGE_LENGTH;
            out[i] = storage ? 0xFF : flash[at];
        }
    }
    f->pos += n;
    return int32_t(n);
}

int32_t HK_Filesystem_Sys::lseek(int fd, int32_t offset, int whence)
{
    File *f = file(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (whence == SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    if (!seek_within(f->pos, f->length, offset, whence)) {
        return -1;
    }
    return int32_t(f->pos);
}

int HK_Filesystem_Sys::stat(const char *pathname, struct stat *stbuf)
{
    if (pathname == nullptr || stbuf == nullptr || pathname[0] == 0) {
        errno = EINVAL;
        return -1;
    }
    memset(stbuf, 0, sizeof(*stbuf));
    if (strcmp(pathname, "/") == 0) {
        return 0;
    }
    // One leading slash is accepted here, so "/tasks.txt" and "tasks.txt" give the same result;
    // open() takes only the bare name.
    if (pathname[0] == '/') {
        pathname++;
    }
    const int index = find_name(pathname);
    if (index < 0) {
        errno = ENOENT;
        return -1;
    }
    // Contents exist only once a file is opened, so the size is a fixed figure and a reader should
    // go on until read() returns 0.
    stbuf->st_size = index == STORAGE ? STORAGE_SIZE : NOMINAL_SIZE;
    return 0;
}

// Only the empty path, the root of this file system, can be listed. Each handle is its own heap
// object with its own position, so listings do not disturb each other, and each must be ended with
// closedir().
void *HK_Filesystem_Sys::opendir(const char *pathdir)
{
    if (pathdir == nullptr || pathdir[0] != 0) {
        errno = ENOENT;
        return nullptr;
    }
    Dir *d = new (std::nothrow) Dir();
    if (d == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    return d;
}

HK_Filesystem_Backend::dirent *HK_Filesystem_Sys::readdir(void *dirp)
{
    if (dirp == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The handle is cast without a lookup: it must come from opendir() and not have been closed.
    Dir *d = static_cast<Dir *>(dirp);
    if (d->index >= NUM_FILES) {
        // Zero marks the normal end of the list, since errors return null as well.
        errno = 0;
        return nullptr;
    }
    // The entry is part of the handle: the next call overwrites it and closedir() frees it.
    fill_dirent(d->de, FILE_NAMES[d->index], DT_REG);
    d->index++;
    return &d->de;
}

int HK_Filesystem_Sys::closedir(void *dirp)
{
    if (dirp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    delete static_cast<Dir *>(dirp);
    return 0;
}

/*
 * Routes POSIX-like file calls through a table of six prefix and back-end pairs. Calls that take a
 * path choose a slot by its prefix and pass on the rest; calls that take a descriptor recover the
 * slot from the number that open composed. Directory handles carry their slot index instead. A
 * slot without a back end makes path calls fail with ENOENT and descriptor calls with EBADF,
 * except the disk size queries, which return 0. The built-in back ends are file-scope objects
 * shared by every HK_Filesystem, while the table belongs to each object.
 */
#include "filesystem/HK_Filesystem.hpp"

#include "hal/HK_CRC.hpp"
#include "filesystem/HK_Filesystem_FATFS.hpp"
#include "filesystem/HK_Filesystem_ROMFS.hpp"
#include "filesystem/HK_Filesystem_Sys.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace {

HK_Filesystem_FATFS fs_sdcard;
HK_Filesystem_ROMFS fs_romfs;
HK_Filesystem_Sys fs_sys;

} // namespace

// Slot order must match Index, and "@SYS/" must stand before "@SYS", which also starts every
// "@SYS/" path. Only the addresses of the file-scope back ends are stored here, so their
// construction order does not matter.
HK_Filesystem::HK_Filesystem()
    : _backends{
          {nullptr, &fs_sdcard}, {"@ROMFS/", &fs_romfs}, {"@PARAM/", nullptr},
          {"@SYS/", &fs_sys},    {"@SYS", &fs_sys},      {"@MISSION/", nullptr},
      }
{
}

void HK_Filesystem::set_services(HK_FilesystemServices *services)
{
    fs_sdcard.set_services(services);
}

HK_Filesystem_FATFS &HK_Filesystem::sdcard_backend()
{
    return fs_sdcard;
}

HK_Filesystem_Sys &HK_Filesystem::sys_backend()
{
    return fs_sys;
}

void HK_Filesystem::install_backend(Index index, HK_Filesystem_Backend *backend)
{
    // The card slot is refused because retry_mount, unmount, format and get_format_status use it
    // without a null check.
    if (index < NUM_BACKENDS && index != SDCARD) {
        _backends[index].fs = backend;
        // Both system prefixes must lead to the same back end, so setting either slot sets both.
        if (index == SYS || index == SYS_TOP) {
            _backends[SYS].fs = backend;
            _backends[SYS_TOP].fs = backend;
        }
    }
}

uint8_t HK_Filesystem::backend_by_path(const char *&path) const
{
    if (path == nullptr) {
        return SDCARD;
    }
    for (uint8_t i = 1; i < NUM_BACKENDS; i++) {
        const size_t n = strlen(_backends[i].prefix);
        // For "@SYS/a" slot 3 matches and leaves "a"; for plain "@SYS" slot 3 fails, slot 4
        // matches and the path left is empty.
        if (strncmp(path, _backends[i].prefix, n) == 0) {
            path += n;
            return i;
        }
    }
    return SDCARD;
}

HK_Filesystem_Backend *HK_Filesystem::backend_by_fd(int &fd) const
{
    if (fd < 0) {
        return nullptr; // a negative descriptor never indexes the table
    }
    const int index = fd / MAX_BACKEND_FD;
    if (index >= NUM_BACKENDS) {
        return _backends[SDCARD].fs; // which refuses it as out of range
    }
    // Descriptor 261 gives slot 261 / 256 = 1 and own descriptor 261 % 256 = 5. The public methods
    // take fd by value, so only their own copy changes.
    fd = fd % MAX_BACKEND_FD;
    return _backends[index].fs;
}

int HK_Filesystem::open(const char *fname, int flags, bool allow_absolute_paths)
{
    const uint8_t index = backend_by_path(fname);
    HK_Filesystem_Backend *fs = _backends[index].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return -1;
    }
    const int fd = fs->open(fname, flags, allow_absolute_paths);
    if (fd < 0) {
        return -1;
    }
    // A larger number would run into the next slot's range: 256 from slot 1 would become 512,
    // which decodes as slot 2, descriptor 0. errno is set after close so that close cannot
    // overwrite it.
    if (fd >= MAX_BACKEND_FD) {
        fs->close(fd);
        errno = ERANGE;
        return -1;
    }
    return fd + index * MAX_BACKEND_FD;
}

int HK_Filesystem::close(int fd)
{
    HK_Filesystem_Backend *fs = backend_by_fd(fd);
    if (fs == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fs->close(fd);
}

int32_t HK_Filesystem::read(int fd, void *buf, uint32_t count)
{
    HK_Filesystem_Backend *fs = backend_by_fd(fd);
    if (fs == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fs->read(fd, buf, count);
}

int32_t HK_Filesystem::write(int fd, const void *buf, uint32_t count)
{
    HK_Filesystem_Backend *fs = backend_by_fd(fd);
    if (fs == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fs->write(fd, buf, count);
}

int HK_Filesystem::fsync(int fd)
{
    HK_Filesystem_Backend *fs = backend_by_fd(fd);
    if (fs == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fs->fsync(fd);
}

int32_t HK_Filesystem::lseek(int fd, int32_t offset, int whence)
{
    HK_Filesystem_Backend *fs = backend_by_fd(fd);
    if (fs == nullptr) {
        errno = EBADF;
        return -1;
    }
    return fs->lseek(fd, offset, whence);
}

int HK_Filesystem::stat(const char *pathname, struct stat *stbuf)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(pathname)].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return fs->stat(pathname, stbuf);
}

int HK_Filesystem::unlink(const char *pathname)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(pathname)].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return fs->unlink(pathname);
}

int HK_Filesystem::mkdir(const char *pathname)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(pathname)].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return fs->mkdir(pathname);
}

int HK_Filesystem::rename(const char *oldpath, const char *newpath)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(oldpath)].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return -1;
    }
    return fs->rename(oldpath, newpath);
}

HK_Filesystem::DirHandle *HK_Filesystem::opendir(const char *pathname)
{
    const uint8_t index = backend_by_path(pathname);
    HK_Filesystem_Backend *fs = _backends[index].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    // The wrapper is allocated first, so running out of memory leaves no directory open in the
    // back end.
    DirHandle *h = new (std::nothrow) DirHandle;
    if (h == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    h->fs_index = index;
    h->dir = fs->opendir(pathname);
    if (h->dir == nullptr) {
        delete h;
        return nullptr;
    }
    return h;
}

HK_Filesystem::dirent *HK_Filesystem::readdir(DirHandle *dirp)
{
    if (dirp == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return _backends[dirp->fs_index].fs->readdir(dirp->dir);
}

int HK_Filesystem::closedir(DirHandle *dirp)
{
    if (dirp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int ret = _backends[dirp->fs_index].fs->closedir(dirp->dir);
    // The handle is freed even when the back end reports failure, so it must not be used or closed
    // again.
    delete dirp;
    return ret;
}

int64_t HK_Filesystem::disk_free(const char *path)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(path)].fs;
    return fs == nullptr ? 0 : fs->disk_free(path);
}

int64_t HK_Filesystem::disk_space(const char *path)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(path)].fs;
    return fs == nullptr ? 0 : fs->disk_space(path);
}

bool HK_Filesystem::set_mtime(const char *filename, const uint32_t mtime_sec)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(filename)].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return false;
    }
    return fs->set_mtime(filename, mtime_sec);
}

bool HK_Filesystem::retry_mount(void)
{
    return _backends[SDCARD].fs->retry_mount();
}

void HK_Filesystem::unmount(void)
{
    _backends[SDCARD].fs->unmount();
}

bool HK_Filesystem::format(void)
{
    if (fs_sdcard.soft_armed()) {
        errno = EBUSY;
        return false;
    }
    return _backends[SDCARD].fs->format();
}

HK_Filesystem_Backend::FormatStatus HK_Filesystem::get_format_status() const
{
    return _backends[SDCARD].fs->get_format_status();
}

bool HK_Filesystem::crc32(const char *fname, uint32_t &checked_crc)
{
    uint32_t crc = 0;
    const int fd = open(fname, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    uint8_t buf[CRC_CHUNK_BYTES];
    for (;;) {
        const int32_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        // Each chunk continues from the previous result, so the chunk size does not affect the
        // sum; only the n bytes read count, as a read may be short. An empty file gives 0.
        crc = crc_crc32(crc, buf, uint32_t(n));
    }
    close(fd);
    // Written only on success; after a failure the caller's value is unchanged.
    checked_crc = crc;
    return true;
}

FileData *HK_Filesystem::load_file(const char *filename)
{
    HK_Filesystem_Backend *fs = _backends[backend_by_path(filename)].fs;
    if (fs == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    return fs->load_file(filename);
}

const char *HK_Filesystem::strerror(int errnum)
{
    // The position is the errno value: ENOENT at 2, ERANGE at 34. The null entries at 0 and 15
    // keep the later names in place and make those values return null.
    static const char *const NAMES[] = {
        nullptr, "EPERM",  "ENOENT",  "ESRCH",  "EINTR",  "EIO",    "ENXIO",  "E2BIG",  "ENOEXEC",
        "EBADF", "ECHILD", "EAGAIN",  "ENOMEM", "EACCES", "EFAULT", nullptr,  "EBUSY",  "EEXIST",
        "EXDEV", "ENODEV", "ENOTDIR", "EISDIR", "EINVAL", "ENFILE", "EMFILE", "ENOTTY", "ETXTBSY",
        "EFBIG", "ENOSPC", "ESPIPE",  "EROFS",  "EMLINK", "EPIPE",  "EDOM",   "ERANGE",
    };
    constexpr int EBADMSG_NUMBER = 77;
    // Tested apart because 77 lies far beyond the last table index, 34.
    if (errnum == EBADMSG_NUMBER) {
        return "EBADMSG";
    }
    if (errnum < 0 || errnum >= int(sizeof(NAMES) / sizeof(NAMES[0]))) {
        return nullptr;
    }
    return NAMES[errnum];
}

namespace HK {
// Built on the first call and shared by all callers; C++ makes that initialisation thread-safe.
HK_Filesystem &FS()
{
    static HK_Filesystem fs;
    return fs;
}
} // namespace HK

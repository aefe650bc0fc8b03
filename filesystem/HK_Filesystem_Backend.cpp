/*
 * Gives a back end that overrides nothing the answers of a read-only file system: changes are
 * refused with EROFS, directory calls with ENOENT or EBADF, while fsync and the size queries
 * return 0. load_file is put together from the back end's own stat, open, read and close, and
 * unload_file releases the buffer it filled. The seek and directory-entry helpers work only on
 * their arguments.
 */
#include "filesystem/HK_Filesystem_Backend.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>

int32_t HK_Filesystem_Backend::write(int, const void *, uint32_t)
{
    errno = EROFS;
    return -1;
}

int HK_Filesystem_Backend::fsync(int)
{
    return 0;
}

int HK_Filesystem_Backend::unlink(const char *)
{
    errno = EROFS;
    return -1;
}

int HK_Filesystem_Backend::mkdir(const char *)
{
    errno = EROFS;
    return -1;
}

void *HK_Filesystem_Backend::opendir(const char *)
{
    errno = ENOENT;
    return nullptr;
}

HK_Filesystem_Backend::dirent *HK_Filesystem_Backend::readdir(void *)
{
    errno = EBADF;
    return nullptr;
}

int HK_Filesystem_Backend::closedir(void *)
{
    errno = EBADF;
    return -1;
}

int HK_Filesystem_Backend::rename(const char *, const char *)
{
    errno = EROFS;
    return -1;
}

int64_t HK_Filesystem_Backend::disk_free(const char *)
{
    return 0;
}

int64_t HK_Filesystem_Backend::disk_space(const char *)
{
    return 0;
}

bool HK_Filesystem_Backend::set_mtime(const char *, const uint32_t)
{
    errno = EROFS;
    return false;
}

bool HK_Filesystem_Backend::retry_mount(void)
{
    return true;
}

FileData *HK_Filesystem_Backend::load_file(const char *filename)
{
    struct stat st;
    if (stat(filename, &st) != 0) {
        return nullptr;
    }
    FileData *fd = new (std::nothrow) FileData(this);
    if (fd == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    const uint32_t size = uint32_t(st.st_size);
    // calloc(0) may give null; one byte keeps an empty file loadable.
    uint8_t *data = static_cast<uint8_t *>(calloc(1, size > 0 ? size : 1));
    if (data == nullptr) {
        errno = ENOMEM;
        delete fd;
        return nullptr;
    }
    // From here on fd holds the buffer, so the failure paths below delete fd alone and do not free
    // data themselves.
    fd->data = data;
    const int file = open(filename, O_RDONLY);
    if (file < 0) {
        delete fd;
        return nullptr;
    }
    const int32_t got = read(file, data, size);
    close(file);
    if (got != int32_t(size)) {
        // A failed read has set its own errno; only a short read, where the file no longer matches
        // the size stat gave, needs one here.
        if (got >= 0) {
            errno = EIO;
        }
        delete fd;
        return nullptr;
    }
    fd->length = size;
    return fd;
}

void HK_Filesystem_Backend::unload_file(FileData *fd)
{
    free(const_cast<uint8_t *>(fd->data));
    fd->data = nullptr;
}

bool HK_Filesystem_Backend::seek_within(uint32_t &pos, uint32_t size, int32_t offset, int whence)
{
    switch (whence) {
    case SEEK_SET:
        if (offset < 0) {
            errno = EINVAL;
            return false;
        }
        pos = uint32_t(offset) < size ? uint32_t(offset) : size;
        break;
    case SEEK_CUR: {
        // Unsigned arithmetic wraps: from pos 10 an offset of -4 gives 6, while -20 gives
        // 4294967286, which the next line cuts to size.
        const uint32_t to = pos + uint32_t(offset);
        pos = to < size ? to : size;
        break;
    }
    default:
        break;
    }
    return true;
}

void HK_Filesystem_Backend::fill_dirent(dirent &de, const char *name, uint8_t type)
{
    // strncpy adds no terminator when name fills the space, so the last byte is set separately.
    strncpy(de.d_name, name, sizeof(de.d_name) - 1);
    de.d_name[sizeof(de.d_name) - 1] = 0;
    de.d_type = type;
}

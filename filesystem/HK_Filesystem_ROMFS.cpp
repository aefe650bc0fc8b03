/*
 * Serves built-in files from decompressed heap copies held in a small table of slots; opening for
 * writing, write, unlink and mkdir fail with EROFS. A non-null data pointer marks a file slot as
 * taken and a non-null path a directory slot, which is how file() and dir() tell live handles from
 * closed ones. Each buffer from find_decompress() has to go back through HK_ROMFS::free(): in
 * close() for descriptors, in unload_file() for loaded files, and at once in stat().
 */
#include "filesystem/HK_Filesystem_ROMFS.hpp"

#include "filesystem/HK_ROMFS.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>

HK_Filesystem_ROMFS::File *HK_Filesystem_ROMFS::file(int fd)
{
    if (fd < 0 || fd >= MAX_OPEN_FILES || _files[fd].data == nullptr) {
        return nullptr;
    }
    return &_files[fd];
}

// Compares dirp with the slot addresses instead of casting it, so a foreign or already closed
// handle gives null.
HK_Filesystem_ROMFS::Dir *HK_Filesystem_ROMFS::dir(void *dirp)
{
    for (Dir &d : _dirs) {
        if (&d == dirp && d.path != nullptr) {
            return &d;
        }
    }
    return nullptr;
}

int HK_Filesystem_ROMFS::open(const char *fname, int flags, bool)
{
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    for (int i = 0; i < MAX_OPEN_FILES; i++) {
        // The free slot is found before anything is decompressed, so a full table costs no heap.
        if (_files[i].data != nullptr) {
            continue;
        }
        uint32_t size;
        const uint8_t *data = HK_ROMFS::find_decompress(fname, size);
        if (data == nullptr) {
            errno = ENOENT;
            return -1;
        }
        _files[i] = {data, size, 0};
        return i;
    }
    errno = ENFILE;
    return -1;
}

int HK_Filesystem_ROMFS::close(int fd)
{
    File *f = file(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    HK_ROMFS::free(f->data);
    *f = {nullptr, 0, 0};
    return 0;
}

int32_t HK_Filesystem_ROMFS::read(int fd, void *buf, uint32_t count)
{
    File *f = file(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    // ofs must never exceed size, or the subtraction would wrap. With size 100 and ofs 90, a count
    // of 32 gives 10 bytes; at the end it gives 0.
    const uint32_t n = count < f->size - f->ofs ? count : f->size - f->ofs;
    memcpy(buf, f->data + f->ofs, n);
    f->ofs += n;
    return int32_t(n);
}

int32_t HK_Filesystem_ROMFS::write(int, const void *, uint32_t)
{
    errno = EROFS;
    return -1;
}

int32_t HK_Filesystem_ROMFS::lseek(int fd, int32_t offset, int whence)
{
    File *f = file(fd);
    if (f == nullptr) {
        errno = EBADF;
        return -1;
    }
    if (whence == SEEK_END) {
        f->ofs = f->size;
    } else if (!seek_within(f->ofs, f->size, offset, whence)) {
        return -1;
    }
    return int32_t(f->ofs);
}

int HK_Filesystem_ROMFS::stat(const char *name, struct stat *stbuf)
{
    uint32_t size;
    // The size is learned by decompressing the whole file, so stat needs as much heap as open for
    // a moment.
    const uint8_t *data = HK_ROMFS::find_decompress(name, size);
    if (data == nullptr) {
        errno = ENOENT;
        return -1;
    }
    HK_ROMFS::free(data);
    memset(stbuf, 0, sizeof(*stbuf));
    stbuf->st_size = off_t(size);
    return 0;
}

int HK_Filesystem_ROMFS::unlink(const char *)
{
    errno = EROFS;
    return -1;
}

int HK_Filesystem_ROMFS::mkdir(const char *)
{
    errno = EROFS;
    return -1;
}

void *HK_Filesystem_ROMFS::opendir(const char *pathdir)
{
    for (Dir &d : _dirs) {
        if (d.path != nullptr) {
            continue;
        }
        const size_t n = strlen(pathdir) + 1;
        // The path is copied because readdir needs it after the caller's string may be gone. It is
        // not looked up here: an unknown directory opens and simply lists nothing.
        d.path = static_cast<char *>(malloc(n));
        if (d.path == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        memcpy(d.path, pathdir, n);
        d.ofs = 0;
        return &d;
    }
    errno = ENFILE;
    return nullptr;
}

HK_Filesystem_Backend::dirent *HK_Filesystem_ROMFS::readdir(void *dirp)
{
    Dir *d = dir(dirp);
    if (d == nullptr) {
        errno = EBADF;
        return nullptr;
    }
    const char *name = HK_ROMFS::dir_list(d->path, d->ofs);
    if (name == nullptr) {
        // Zero tells the end of the listing from the EBADF above, as both return null.
        errno = 0;
        return nullptr;
    }
    // Skips the directory and its slash: "a/b.txt" listed under "a" starts at offset 2, "b.txt".
    // The entry lives in the slot, so the next readdir on this handle overwrites it.
    fill_dirent(d->de, name + strlen(d->path) + 1, DT_REG);
    return &d->de;
}

int HK_Filesystem_ROMFS::closedir(void *dirp)
{
    Dir *d = dir(dirp);
    if (d == nullptr) {
        errno = EBADF;
        return -1;
    }
    free(d->path);
    d->path = nullptr;
    return 0;
}

FileData *HK_Filesystem_ROMFS::load_file(const char *filename)
{
    FileData *fd = new (std::nothrow) FileData(this);
    if (fd == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    uint32_t size;
    fd->data = HK_ROMFS::find_decompress(filename, size);
    if (fd->data == nullptr) {
        delete fd;
        errno = ENOENT;
        return nullptr;
    }
    fd->length = size;
    return fd;
}

// Gives back only the contents; the FileData object itself stays with its holder. Clearing data
// keeps a stale pointer from being used.
void HK_Filesystem_ROMFS::unload_file(FileData *fd)
{
    HK_ROMFS::free(fd->data);
    fd->data = nullptr;
}

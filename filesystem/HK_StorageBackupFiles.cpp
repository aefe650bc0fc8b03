/*
 * Forwards the backup's file calls to HK::FS(), reporting a failed mkdir as its errno value and a
 * failed open in read_file as -1.
 */
#include "filesystem/HK_StorageBackupFiles.hpp"

#include "filesystem/HK_Filesystem.hpp"

#include <cerrno>
#include <fcntl.h>

bool HK_StorageBackupFiles::retry_mount()
{
    return HK::FS().retry_mount();
}

int HK_StorageBackupFiles::mkdir(const char *path)
{
    return HK::FS().mkdir(path) == 0 ? 0 : errno;
}

int HK_StorageBackupFiles::read_file(const char *path, uint8_t *dst, uint16_t n)
{
    const int fd = HK::FS().open(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const int32_t got = HK::FS().read(fd, dst, n);
    HK::FS().close(fd);
    // Passed on as read returned it, so the caller must compare it with n.
    return got;
}

int HK_StorageBackupFiles::open_write(const char *path)
{
    // O_TRUNC empties an existing file, so a shorter copy leaves no old tail.
    return HK::FS().open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

int HK_StorageBackupFiles::write(int fd, const void *src, uint32_t n)
{
    return HK::FS().write(fd, src, n);
}

void HK_StorageBackupFiles::close(int fd)
{
    HK::FS().close(fd);
}

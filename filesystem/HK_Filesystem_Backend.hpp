#pragma once
// HK_Filesystem_Backend: the base of every file-system back end (the SD
// card, the built-in files, the virtual parameter, system and mission
// files). HK_Filesystem routes each call to one back end by path prefix or
// descriptor; a back end sees its own small descriptors and paths with the
// prefix removed. Calls return -1 (or null, false) and set errno on
// failure. The defaults here are those of a read-only back end with no
// directories; each sets errno to say why it refused.
//
// Calling context: any thread that uses files; a back end does its own
// locking.

#include "filesystem/FileData.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

class HK_Filesystem_Backend {
public:
    // A directory entry as readdir returns it.
    struct dirent {
        char d_name[256]; // zero-terminated, at most 255 characters
        uint8_t d_type;   // DT_REG or DT_DIR
    };
    static constexpr uint8_t DT_REG = 0;
    static constexpr uint8_t DT_DIR = 1;

    // Format progress of the SD card.
    enum class FormatStatus : uint8_t {
        NOT_STARTED = 0,
        PENDING = 1,
        IN_PROGRESS = 2,
        SUCCESS = 3,
        FAILURE = 4,
    };

    virtual ~HK_Filesystem_Backend() = default;

    // path without the prefix; flags are the open() flags of <fcntl.h>.
    // Returns the back end's descriptor (0..255), or -1.
    virtual int open(const char *path, int flags, bool allow_absolute_paths = false) = 0;
    virtual int close(int fd) = 0;
    virtual int32_t read(int fd, void *buf, uint32_t count) = 0;
    // Default: -1, EROFS.
    virtual int32_t write(int fd, const void *buf, uint32_t count);
    // Default: 0.
    virtual int fsync(int fd);
    virtual int32_t lseek(int fd, int32_t offset, int whence) = 0;
    virtual int stat(const char *path, struct stat *stbuf) = 0;
    // Defaults: -1, EROFS.
    virtual int unlink(const char *path);
    virtual int mkdir(const char *path);
    // Defaults: null, ENOENT (opendir) / EBADF (readdir); -1, EBADF (closedir).
    virtual void *opendir(const char *path);
    virtual struct dirent *readdir(void *dirp);
    virtual int closedir(void *dirp);
    // Default: -1, EROFS.
    virtual int rename(const char *oldpath, const char *newpath);
    // Bytes free and in total; defaults 0.
    virtual int64_t disk_free(const char *path);
    virtual int64_t disk_space(const char *path);
    // Default: false, EROFS.
    virtual bool set_mtime(const char *filename, const uint32_t mtime_sec);
    // Default: true.
    virtual bool retry_mount(void);
    // Default: nothing.
    virtual void unmount(void) {}
    // Default: false.
    virtual bool format(void) { return false; }
    virtual FormatStatus get_format_status() const { return FormatStatus::NOT_STARTED; }

    // The whole file in memory: stat, one read of the whole size, close.
    // Null on any failure (nothing left allocated). The caller deletes it.
    virtual FileData *load_file(const char *filename);
    // Frees what load_file allocated for fd's data.
    virtual void unload_file(FileData *fd);

protected:
    // Steps several back ends share (no state, no virtual calls).

    // The index of the first slot that is not open (slots with an `open`
    // flag), or -1 with ENFILE.
    template <typename Slot, size_t N> static int first_closed_slot(const Slot (&slots)[N])
    {
        for (size_t i = 0; i < N; i++) {
            if (!slots[i].open) {
                return int(i);
            }
        }
        errno = ENFILE;
        return -1;
    }

    // SEEK_SET or SEEK_CUR in a read-only file of size bytes, pos kept
    // within [0, size]; SEEK_CUR takes the offset as unsigned, so moving
    // before the start also ends at the size. False with EINVAL for a
    // SEEK_SET before the start; other whence values leave pos as it is.
    static bool seek_within(uint32_t &pos, uint32_t size, int32_t offset, int whence);

    // Fills de with name (cut to fit) and type (DT_REG or DT_DIR).
    static void fill_dirent(dirent &de, const char *name, uint8_t type);
};

#pragma once
// HK_Filesystem (HK::FS()): the one file interface of the system. POSIX-like
// calls with integer descriptors, -1 (or null, false) and errno on failure,
// routed to a back end by path prefix:
//   index 0  no prefix    the SD card                 descriptors    0..255
//   index 1  "@ROMFS/"    built-in read-only files                 256..511
//   index 2  "@PARAM/"    the virtual parameter file               512..767
//   index 3  "@SYS/"      virtual system files                     768..1023
//   index 4  "@SYS"       the same back end as 3                  1024..1279
//   index 5  "@MISSION/"  virtual mission files                   1280..1535
// A descriptor is index * 256 + the back end's own descriptor. Prefixes
// 1-5 are compared in that order; the first that starts the path wins and
// is cut off. Back ends 2 and 5 come with the parameter and mission
// systems (install_backend); until then their paths fail with ENOENT.
//
// Calling context: any thread; each back end locks for itself. Calls to
// the SD card block for the card transfers.

#include "filesystem/HK_Filesystem_Backend.hpp"
#include "filesystem/HK_FilesystemServices.hpp"

#include <cstdint>

class HK_Filesystem_FATFS;
class HK_Filesystem_Sys;

class HK_Filesystem {
public:
    static constexpr uint8_t NUM_BACKENDS = 6;
    static constexpr int MAX_BACKEND_FD = 256;
    static constexpr uint32_t CRC_CHUNK_BYTES = 64;

    enum Index : uint8_t {
        SDCARD = 0,
        ROMFS = 1,
        PARAM = 2,
        SYS = 3,
        SYS_TOP = 4,
        MISSION = 5,
    };

    // Which back end opened a directory, and its handle.
    struct DirHandle {
        uint8_t fs_index;
        void *dir;
    };
    typedef HK_Filesystem_Backend::dirent dirent;

    HK_Filesystem();

    // Installs the board's services for the SD card back end and the card
    // (borrowed). Until then SD calls fail with ENODEV.
    void set_services(HK_FilesystemServices *services);

    // The built-in back ends, for their own configuration.
    static HK_Filesystem_FATFS &sdcard_backend();
    static HK_Filesystem_Sys &sys_backend();

    // Puts a back end in slot index (borrowed; must outlive the system).
    // The SD card, built-in and system back ends are in place from the start.
    void install_backend(Index index, HK_Filesystem_Backend *backend);

    int open(const char *fname, int flags, bool allow_absolute_paths = false);
    int close(int fd);
    int32_t read(int fd, void *buf, uint32_t count);
    int32_t write(int fd, const void *buf, uint32_t count);
    int fsync(int fd);
    int32_t lseek(int fd, int32_t offset, int whence);
    int stat(const char *pathname, struct stat *stbuf);
    int unlink(const char *pathname);
    int mkdir(const char *pathname);
    int rename(const char *oldpath, const char *newpath);

    // A new handle (freed by closedir), or null.
    DirHandle *opendir(const char *pathname);
    // The next entry (valid until the next call), or null at the end.
    dirent *readdir(DirHandle *dirp);
    int closedir(DirHandle *dirp);

    int64_t disk_free(const char *path);
    int64_t disk_space(const char *path);
    bool set_mtime(const char *filename, const uint32_t mtime_sec);

    // The SD card: mount again, stop, format (refused while armed).
    bool retry_mount(void);
    void unmount(void);
    bool format(void);
    HK_Filesystem_Backend::FormatStatus get_format_status() const;

    // The reflected CRC-32 (polynomial 0xEDB88320, no inversions, from 0) of
    // the file, read in 64-byte chunks. False when it cannot be opened or
    // read.
    bool crc32(const char *fname, uint32_t &checked_crc);

    // The whole file, or null; the caller deletes it.
    FileData *load_file(const char *filename);

    // The symbolic name of an errno value ("ENOENT"), or null.
    static const char *strerror(int errnum);

private:
    struct Backend {
        const char *prefix;
        HK_Filesystem_Backend *fs;
    };
    // The back end for path, and the path with its prefix cut off.
    uint8_t backend_by_path(const char *&path) const;
    // The back end for fd, and its own descriptor; null when none.
    HK_Filesystem_Backend *backend_by_fd(int &fd) const;

    Backend _backends[NUM_BACKENDS];
};

namespace HK {
HK_Filesystem &FS();
}

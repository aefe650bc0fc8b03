#pragma once
// HK_Filesystem_ROMFS: the built-in files (HK_ROMFS) served read-only under
// "@ROMFS/". A file is decompressed whole into the heap at open and freed
// at close; at most MAX_OPEN_FILES are open at once. Directories list
// files whose names continue with "/" after the directory (the built-in
// names have none, so listings are empty while open and stat work).
//
// Any thread; one semaphore-free owner per descriptor (the slots are only
// changed by open and close).

#include "filesystem/HK_Filesystem_Backend.hpp"

#include <cstdint>

class HK_Filesystem_ROMFS : public HK_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint8_t MAX_OPEN_DIRS = 4;

    int open(const char *fname, int flags, bool allow_absolute_paths = false) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *name, struct stat *stbuf) override;
    int unlink(const char *pathname) override;
    int mkdir(const char *pathname) override;
    void *opendir(const char *pathdir) override;
    struct dirent *readdir(void *dirp) override;
    int closedir(void *dirp) override;
    FileData *load_file(const char *filename) override;
    void unload_file(FileData *fd) override;

private:
    struct File {
        const uint8_t *data; // null when the slot is free
        uint32_t size;
        uint32_t ofs;
    };
    struct Dir {
        char *path; // null when the slot is free
        uint16_t ofs;
        struct dirent de;
    };
    File *file(int fd);
    Dir *dir(void *dirp);

    File _files[MAX_OPEN_FILES] = {};
    Dir _dirs[MAX_OPEN_DIRS] = {};
};

#pragma once
// HK_Filesystem_FATFS: the SD card back end of HK_Filesystem. Sixteen file
// slots (0-2 stand for the standard streams and are never used), each a
// FAT file object and a copy of its path, so that after the card is pulled
// and put back every open file can be reopened at its old position. Every
// operation runs under the file-system semaphore; the main thread is
// refused (EPERM) while the vehicle is armed, so flying never waits for
// the card. FAT results become errno values by a fixed table.
//
// A disk error on open, stat, opendir or write remounts the card and tries
// once more; a failed remount leaves a flag so the next call tries again.
// A write either reaches the card at the position the caller expects or
// fails with the position unchanged: a write that hits a disk error is
// undone in the file object and, when the file was in step with the card
// before it, written again after the remount. A remount drops what open
// files hold that is not on the card yet; a file that lost data that way
// answers every call but close with EIO (close frees it, also with EIO),
// so no acknowledged data disappears unreported.
//
// A path that is open in any slot cannot be unlinked, renamed or opened
// with truncation (EBUSY). Seeking past the end of a writable file grows it
// with zeros in steps, releasing the semaphore between steps; a growth the
// volume cannot hold is refused at once (ENOSPC) and a failed one undone.
// Positions and sizes are 32-bit signed values: a seek past 2 GiB - 1 is
// refused (EOVERFLOW), a write stops there (EFBIG once there), and stat of
// a larger file gives EOVERFLOW. The format runs on the io thread and reports through
// status texts.

#include "filesystem/HK_Filesystem_Backend.hpp"
#include "filesystem/HK_FilesystemServices.hpp"
#include "platform/fat/HK_Fat.hpp"

#include <cstdint>

class HK_Filesystem_FATFS : public HK_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_FILES = 16;
    static constexpr uint8_t FIRST_FD = 3;
    static constexpr uint32_t CHUNK_BYTES = 4096; // per transfer from non-DMA memory
    static constexpr uint16_t RETRY_DELAY_MS = 100;
    static constexpr uint32_t REMOUNT_DELAY_MS = 3000;
    static constexpr uint8_t MAV_SEVERITY_NOTICE = 5;
    // Bytes a seek past the end grows a file by per hold of the semaphore
    // (64 sectors and their FAT updates at most).
    static constexpr uint32_t GROW_STEP_BYTES = 32768;
    // Largest position and size the 32-bit calls can report.
    static constexpr int64_t MAX_POSITION = 0x7FFFFFFF;

    void set_services(HK_FilesystemServices *services);

    int open(const char *fname, int flags, bool allow_absolute_paths = false) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int fsync(int fd) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *name, struct stat *stbuf) override;
    int unlink(const char *pathname) override;
    int mkdir(const char *pathname) override;
    int rename(const char *oldpath, const char *newpath) override;
    void *opendir(const char *pathdir) override;
    struct dirent *readdir(void *dirp) override;
    int closedir(void *dirp) override;
    int64_t disk_free(const char *path) override;
    int64_t disk_space(const char *path) override;
    bool set_mtime(const char *filename, const uint32_t mtime_sec) override;
    bool retry_mount(void) override;
    void unmount(void) override;
    bool format(void) override;
    FormatStatus get_format_status() const override { return _format_status; }

    // The FAT result as an errno value (0 for FR_OK).
    static int fresult_to_errno(int fresult);
    // The armed flag, as the front end's format() checks it.
    bool soft_armed();

private:
    struct FileSlot {
        FIL fh;
        char *name;
        bool lost;    // a remount dropped data of it that was not on the card
        bool growing; // an lseek is growing it between holds of the semaphore
    };
    // Where a file object stood before a write, to put it back.
    struct FileMark {
        FSIZE_t fptr;
        FSIZE_t fsize;
        DWORD sclust;
        DWORD clust;
        DWORD clust_index;
        BYTE flag;
    };
    struct DirSlot {
        FF_DIR dir;
        struct dirent de;
    };

    bool file_op_allowed();
    bool may_retry();
    bool remount_file_system();
    bool remount_if_needed();
    bool remounted_after(FRESULT res, bool pause);
    FileSlot *slot(int fd);
    // slot(fd), with EBADF when fd is not an open file.
    FileSlot *open_slot(int fd);
    // open_slot(fd) of a file that can be used now: EIO when it lost data,
    // EBUSY while a seek grows it.
    FileSlot *usable_slot(int fd);
    // True when everything of the file is on the card (nothing buffered,
    // its directory entry written).
    static bool in_step_with_card(const FIL &fh);
    static FileMark mark_of(const FIL &fh);
    // Puts a file object that was in step with the card back where mark
    // says, forgetting its buffer.
    static void return_to(FIL &fh, const FileMark &m);
    // Whether the volume has the free clusters the file needs to reach size.
    bool volume_holds(const FIL &fh, FSIZE_t size);
    // Grows fd's file with zeros up to size, GROW_STEP_BYTES per hold of
    // the semaphore; undone on failure. Called without the semaphore.
    int32_t grow_to(int fd, FSIZE_t size);
    void free_slot(int fd);
    // 0 for FR_OK, else -1 with errno from the FAT result.
    static int posix_result(FRESULT res);
    // call() (a FAT call on paths) under the semaphore, as posix_result.
    template <typename Call> int locked_call(Call call);
    void format_handler();
    FRESULT write_chunk(int fd, const uint8_t *data, UINT n, UINT &written);
    int64_t volume_bytes(bool free_only);

    HK_FilesystemServices *_services = nullptr;
    FileSlot *_files[MAX_FILES] = {};
    bool _remount_needed = false;
    bool _format_registered = false;
    FormatStatus _format_status = FormatStatus::NOT_STARTED;
};

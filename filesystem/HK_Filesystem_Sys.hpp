#pragma once
// HK_Filesystem_Sys: read-only diagnostic files under "@SYS/" (and "@SYS"
// for the listing). Each file is produced in full when it is opened, by the
// component that owns the information (through Producers), and then read
// like a plain file, so a file is a snapshot of the moment it was opened.
//
// "storage.bin" is a copy of the storage mirror and "flash.bin" a view of
// the whole flash, both with the packet-signing keys left out: the key area
// of the copy is zeros, and the storage sectors of the flash view read as
// erased (0xFF). Anyone who can use file transfer can read these files, and
// the keys must not leave the board that way.
//
// Any thread (the file-transfer worker); producers take their own locks.

#include "filesystem/HK_Filesystem_Backend.hpp"

#include <cstdint>

class ExpandingString;

class HK_Filesystem_Sys : public HK_Filesystem_Backend {
public:
    static constexpr uint8_t MAX_OPEN_FILES = 4;
    static constexpr uint8_t NUM_FILES = 12;
    static constexpr uint32_t FLASH_SIZE = 1048576;
    static constexpr uint32_t FLASH_STORAGE_OFFSET = 0x4000; // flash pages 1 and 2
    static constexpr uint32_t FLASH_STORAGE_LENGTH = 0x8000;
    static constexpr uint32_t STORAGE_SIZE = 15360;
    static constexpr uint32_t NOMINAL_SIZE = 100000; // stat size of produced files

    // Where the contents come from. Text producers append to the string;
    // the bool ones return false when there is nothing to report.
    class Producers {
    public:
        virtual void thread_info(ExpandingString &str) = 0;
        virtual void task_info(ExpandingString &str) = 0;
        virtual void dma_info(ExpandingString &str) = 0;
        virtual void mem_info(ExpandingString &str) = 0;
        virtual void uart_info(ExpandingString &str) = 0;
        virtual void timer_info(ExpandingString &str) = 0;
        virtual bool can_log(ExpandingString &str) = 0;
        virtual bool can0_stats(ExpandingString &str) = 0;
        // The storage mirror (STORAGE_SIZE bytes), or false.
        virtual bool storage(const uint8_t *&ptr, uint32_t &size) = 0;
        // The flash from its first address (FLASH_SIZE bytes), or null.
        virtual const uint8_t *flash() = 0;

    protected:
        ~Producers() = default;
    };

    // The producers (borrowed); until set every file is missing (ENOENT).
    void set_producers(Producers *producers) { _producers = producers; }

    // The names of the listing, in order.
    static const char *const FILE_NAMES[NUM_FILES];

    int open(const char *fname, int flags, bool allow_absolute_paths = false) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int stat(const char *pathname, struct stat *stbuf) override;
    void *opendir(const char *pathdir) override;
    struct dirent *readdir(void *dirp) override;
    int closedir(void *dirp) override;

private:
    struct File {
        bool open;
        bool flash_view; // reads come from the flash, keys left out
        uint32_t pos;
        uint32_t length;
        ExpandingString *str; // produced text or copy, freed at close
    };
    struct Dir {
        uint8_t index;
        struct dirent de;
    };
    File *file(int fd);
    bool produce(uint8_t index, File &f);

    Producers *_producers = nullptr;
    File _files[MAX_OPEN_FILES] = {};
};

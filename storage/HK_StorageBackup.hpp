// HK_StorageBackup writes a copy of the persistent store to the SD card
// when the store is first opened, so a corrupted or erased board can be
// restored by hand. The card keeps up to 100 copies, STRG0.bak to
// STRG99.bak in "/HKV/STRG_BAK", reused in a ring; the file
// last_storage_bak holds the number of the newest.
//
// The packet-signing keys never leave the board: their area is written as
// zeros in every copy, since the card is removable and readable anywhere.
//
// The card is reached through the Files interface (the file system of the
// board, or a fake in tests); an absent or full card only loses the backup.
#pragma once

#include <cstdint>

class HK_StorageBackup {
public:
    static constexpr const char *BACKUP_DIR = "/HKV/STRG_BAK";
    static constexpr uint8_t NUM_BACKUPS = 100;
    static constexpr uint32_t MOUNT_TIMEOUT_MS = 999;
    static constexpr int ERR_EEXIST = 17;

    // What the backup needs of the file system and the clock. File calls
    // return a negative value on failure, like the file-system front end.
    class Files {
    public:
        // Tries once to mount the card. True when mounted.
        virtual bool retry_mount() = 0;
        // 0 when created; otherwise the errno (EEXIST when it exists).
        virtual int mkdir(const char *path) = 0;
        // Reads up to n bytes of the file at path: bytes read, or -1.
        virtual int read_file(const char *path, uint8_t *dst, uint16_t n) = 0;
        // Opens path for writing (created or truncated): a handle, or -1.
        virtual int open_write(const char *path) = 0;
        // Writes n bytes: bytes written, or -1.
        virtual int write(int fd, const void *src, uint32_t n) = 0;
        virtual void close(int fd) = 0;
        virtual uint32_t millis() = 0;
        virtual void delay_ms(uint16_t ms) = 0;

    protected:
        ~Files() = default;
    };

    explicit HK_StorageBackup(Files &files) : _files(files) {}

    // Writes store (STORAGE_SIZE bytes, borrowed for the call) as the next
    // backup file. Blocks up to about a second waiting for the card, then
    // for the writes. Returns true when the whole copy was written.
    [[nodiscard]] bool write(const uint8_t *store);

private:
    bool mount();
    int next_number();
    bool write_copy(int fd, const uint8_t *store);

    Files &_files;
};

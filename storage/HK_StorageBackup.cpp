/*
 * Makes one backup per call to write(): it waits for the card, makes the directory, picks and
 * records the number, then copies the store chunk by chunk. The number must be worked out before
 * the record is opened for writing, because opening truncates the file it is read from. A failure
 * at any step ends the call with false. The ring position lives on the card alone, not in the
 * object.
 */
#include "storage/HK_StorageBackup.hpp"

#include "hal/Util.hpp"
#include "storage/StorageManager.hpp"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint16_t WRITE_CHUNK = 512; // bytes per file write of the copy

} // namespace

bool HK_StorageBackup::mount()
{
    // The first try comes before any time check, and the unsigned subtraction keeps the limit
    // right when millis() wraps.
    const uint32_t start_ms = _files.millis();
    while (!_files.retry_mount()) {
        if (_files.millis() - start_ms > MOUNT_TIMEOUT_MS) {
            return false;
        }
        _files.delay_ms(1);
    }
    return true;
}

// The number of the next backup: one past the newest, in a ring of 100.
int HK_StorageBackup::next_number()
{
    char path[64];
    HK_HAL::Util::snprintf(path, sizeof(path), "%s/last_storage_bak", BACKUP_DIR);
    uint8_t text[10] = {};
    // Nine bytes leave room for the terminator; a missing or empty file starts the ring at 0.
    const int n = _files.read_file(path, text, 9);
    if (n <= 0) {
        return 0;
    }
    text[n] = 0;
    // strtoul stops at the line end, so a recorded 99 gives (99 + 1) % 100 = 0.
    const unsigned long v = strtoul(reinterpret_cast<const char *>(text), nullptr, 10);
    return int((v + 1) % NUM_BACKUPS);
}

// Writes the store in chunks, with zeros in place of the signing keys.
bool HK_StorageBackup::write_copy(int fd, const uint8_t *store)
{
    uint8_t chunk[WRITE_CHUNK];
    for (uint16_t offset = 0; offset < StorageManager::STORAGE_SIZE; offset += WRITE_CHUNK) {
        memcpy(chunk, store + offset, WRITE_CHUNK);
        for (const auto &area : StorageManager::layout) {
            if (area.type != StorageManager::StorageKeys) {
                continue;
            }
            for (uint16_t i = 0; i < area.length; i++) {
                // The key area, 8064 to 8127, falls in the chunk at offset 7680 and clears chunk
                // bytes 384 to 447.
                const uint32_t at = uint32_t(area.offset) + i;
                if (at >= offset && at < uint32_t(offset) + WRITE_CHUNK) {
                    chunk[at - offset] = 0;
                }
            }
        }
        if (_files.write(fd, chunk, WRITE_CHUNK) != int(WRITE_CHUNK)) {
            return false;
        }
    }
    return true;
}

bool HK_StorageBackup::write(const uint8_t *store)
{
    static_assert(StorageManager::STORAGE_SIZE % WRITE_CHUNK == 0, "whole chunks");
    if (!mount()) {
        return false;
    }
    const int made = _files.mkdir(BACKUP_DIR);
    if (made != 0 && made != ERR_EEXIST) {
        return false;
    }
    const int number = next_number();
    char path[64];
    HK_HAL::Util::snprintf(path, sizeof(path), "%s/last_storage_bak", BACKUP_DIR);
    char text[16];
    const int len = HK_HAL::Util::snprintf(text, sizeof(text), "%u\r\n", unsigned(number));
    int fd = _files.open_write(path);
    if (fd < 0) {
        return false;
    }
    // Recorded before the copy starts, so a copy that fails midway still uses up its number.
    const bool noted = _files.write(fd, text, uint32_t(len)) == len;
    _files.close(fd);
    if (!noted) {
        return false;
    }
    HK_HAL::Util::snprintf(path, sizeof(path), "%s/STRG%d.bak", BACKUP_DIR, number);
    fd = _files.open_write(path);
    if (fd < 0) {
        return false;
    }
    const bool ok = write_copy(fd, store);
    _files.close(fd);
    return ok;
}

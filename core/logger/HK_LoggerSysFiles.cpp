/*
 * Feeds a fixed list of files into the log one 64-byte chunk at a time, so that no step holds the
 * I/O thread for a whole file. request() just raises a flag; the next file_content_update() turns
 * it into a fresh list and then works on the head entry: open, read, mask, build a record, hand it
 * to the front end, drop the entry at its end. The list, with its descriptors and offsets, belongs
 * to whoever holds _sem. Saving the crash dump is separate, with its own timer and flags, and
 * copies the dump in one call.
 */
#include "core/logger/HK_LoggerSysFiles.hpp"

#include "core/logger/HK_Logger.hpp"
#include "storage/StorageManager.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {
// The files copied into the log at arming, in this order.
const char *const AT_ARMING_FILES[HK_LoggerSysFiles::NUM_FILES] = {
    "@SYS/uarts.txt",   "@SYS/memory.txt",  "@SYS/threads.txt",    "@SYS/timers.txt",
    "@ROMFS/hwdef.dat", "@SYS/storage.bin", "@SYS/crash_dump.bin", "@ROMFS/defaults.parm",
};
constexpr uint8_t SHORT_NAME_MAX = 16;
constexpr uint32_t CRASH_COPY_CHUNK = 128;
constexpr uint8_t SEVERITY_NOTICE = 5;
constexpr uint8_t SEVERITY_INFO = 6;
} // namespace

HK_LoggerSysFiles::HK_LoggerSysFiles(HK_Logger &front, HK_LoggerServices &services)
    : _front(front), _services(services), _sem(services.create_semaphore())
{
}

HK_LoggerSysFiles::~HK_LoggerSysFiles()
{
    for (uint8_t i = 0; i < _count; i++) {
        if (_files[i].fd != -1) {
            _services.close(_files[i].fd);
        }
    }
    delete _sem;
}

const char *HK_LoggerSysFiles::short_name(const char *path)
{
    // "@SYS/threads.txt" has exactly 16 characters and stays whole; "@SYS/crash_dump.bin" has 19
    // and becomes "crash_dump.bin".
    if (strlen(path) <= SHORT_NAME_MAX) {
        return path;
    }
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void HK_LoggerSysFiles::mask_storage_keys(uint8_t *data, uint32_t offset, uint32_t len)
{
    for (const StorageManager::StorageArea &area : StorageManager::layout) {
        if (area.type != StorageManager::StorageKeys) {
            continue;
        }
        // Clips the key area to this chunk, since an area may start or end in the middle of one.
        // For an area at 100 of length 50, the chunk 64..127 gets its bytes 36 to 63 zeroed and
        // the chunk at 128 its bytes 0 to 21.
        const uint32_t start = area.offset > offset ? area.offset : offset;
        const uint32_t area_end = uint32_t(area.offset) + area.length;
        const uint32_t end = area_end < offset + len ? area_end : offset + len;
        if (start < end) {
            memset(&data[start - offset], 0, end - start);
        }
    }
}

void HK_LoggerSysFiles::fill_list()
{
    // A new request may arrive while files are still pending; an open head file has to be closed
    // before its entry is overwritten, or its descriptor leaks.
    for (uint8_t i = 0; i < _count; i++) {
        if (_files[i].fd != -1) {
            _services.close(_files[i].fd);
        }
    }
    _count = 0;
    for (const char *name : AT_ARMING_FILES) {
        _files[_count++] = Entry{name, -1, 0, strncmp(name, "@SYS/crash_dump", 15) == 0};
    }
}

void HK_LoggerSysFiles::drop_first()
{
    if (_count == 0) {
        return;
    }
    if (_files[0].fd != -1) {
        _services.close(_files[0].fd);
    }
    memmove(&_files[0], &_files[1], sizeof(Entry) * (_count - 1U));
    _count--;
}

bool HK_LoggerSysFiles::open_first()
{
    Entry &e = _files[0];
    if (e.fd != -1) {
        return true;
    }
    e.fd = _services.open(e.name, O_RDONLY);
    if (e.fd == -1) {
        return false;
    }
    e.offset = 0;
    if (e.fast) {
        char text[64];
        snprintf(text, sizeof(text), "Logging %s", e.name);
        _services.send_text(SEVERITY_INFO, text);
    }
    return true;
}

void HK_LoggerSysFiles::serve_first()
{
    Entry &e = _files[0];
    uint8_t data[CHUNK_BYTES];
    const int32_t n = _services.read(e.fd, data, sizeof(data));
    // End of file and a read error both retire the file; neither is tried again.
    if (n <= 0) {
        drop_first();
        return;
    }
    // Masking comes before the record is built, so key bytes do not reach the log buffer.
    if (strcmp(e.name, STORAGE_FILE) == 0) {
        mask_storage_keys(data, e.offset, uint32_t(n));
    }
    uint8_t record[LOG_FILE_LEN];
    HK_Logger::build_file(record, short_name(e.name), e.offset, data, static_cast<uint8_t>(n));
    // When the record is not taken, the offset stays and the file is wound back, so the next turn
    // reads the same bytes again and the logged copy has no gap.
    if (_front.WriteBlock_first_succeed(record, sizeof(record))) {
        e.offset += uint32_t(n);
    } else {
        (void)_services.lseek(e.fd, int32_t(e.offset), SEEK_SET);
    }
}

void HK_LoggerSysFiles::file_content_update()
{
    if (_sem == nullptr || !_sem->take(1)) {
        return;
    }
    if (_requested) {
        // Cleared before the list is filled, so a request made meanwhile is kept for the next
        // call.
        _requested = false;
        fill_list();
        _calls = 0;
    }
    _calls++;
    while (_count != 0) {
        // A slow file moves one chunk in ten calls: 1000 bytes need 16 chunks and one more read to
        // see the end, so 170 calls.
        if (!_files[0].fast && _calls % SLOW_CALL_DIVIDER != 0) {
            break;
        }
        // A file that does not open is skipped at once, and the next one gets its turn in the same
        // call.
        if (!open_first()) {
            drop_first();
            continue;
        }
        serve_first();
        break;
    }
    _sem->give();
}

void HK_LoggerSysFiles::check_crash_dump_save(uint32_t now_ms)
{
    if (_crash_dump_done) {
        return;
    }
    // The first call just starts the clock, so the first attempt comes at least 5 s later.
    if (!_crash_dump_started) {
        _crash_dump_started = true;
        _crash_dump_last_ms = now_ms;
        return;
    }
    if (now_ms - _crash_dump_last_ms < CRASH_DUMP_CHECK_MS) {
        return;
    }
    _crash_dump_last_ms = now_ms;
    const int src = _services.open(CRASH_DUMP_FILE, O_RDONLY);
    // A dump that cannot be opened ends the job, while a copy that cannot be created leaves it to
    // be tried again after another 5 s.
    if (src == -1) {
        _crash_dump_done = true;
        return;
    }
    const int dst = _services.open(CRASH_DUMP_COPY, O_WRONLY | O_CREAT | O_TRUNC);
    if (dst == -1) {
        _services.close(src);
        return;
    }
    uint8_t buf[CRASH_COPY_CHUNK];
    int32_t n;
    while ((n = _services.read(src, buf, sizeof(buf))) > 0) {
        if (_services.write(dst, buf, uint32_t(n)) != n) {
            break;
        }
    }
    _services.close(src);
    _services.close(dst);
    _services.send_text(SEVERITY_NOTICE, "Saved crash_dump.bin");
    _crash_dump_done = true;
}

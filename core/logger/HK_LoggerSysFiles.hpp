#pragma once
// HK_LoggerSysFiles: copies a fixed set of system files into the log as
// FILE records when the vehicle arms (or fails to arm), so a log carries
// the board's configuration and state at that moment, and saves a crash
// dump to the card once after start-up.
//
// The storage image ("@SYS/storage.bin") goes into the log with its
// packet-signing key area zeroed: logs leave the vehicle, keys must not.
//
// request() is called from the main thread; everything else runs on the
// logger's I/O thread. The list is guarded by its own lock.

#include "hal/Semaphore.hpp"

#include <cstdint>

class HK_Logger;
class HK_LoggerServices;

class HK_LoggerSysFiles {
public:
    static constexpr uint8_t NUM_FILES = 8;
    static constexpr uint8_t CHUNK_BYTES = 64;
    static constexpr uint8_t SLOW_CALL_DIVIDER = 10;
    static constexpr uint32_t CRASH_DUMP_CHECK_MS = 5000;
    static constexpr const char *STORAGE_FILE = "@SYS/storage.bin";
    static constexpr const char *CRASH_DUMP_FILE = "@SYS/crash_dump.bin";
    static constexpr const char *CRASH_DUMP_COPY = "HKV/crash_dump.bin";

    HK_LoggerSysFiles(HK_Logger &front, HK_LoggerServices &services);
    ~HK_LoggerSysFiles();

    // Asks for the system files to be logged (main thread).
    void request() { _requested = true; }
    // One I/O-thread step: refills the list when asked, serves the first
    // file (every call when fast, else every tenth).
    void file_content_update();
    // Saves the crash dump, about every 5 s until done (I/O thread).
    void check_crash_dump_save(uint32_t now_ms);

    // The FILE record name of path: the path when it has at most 16
    // characters, else its part after the last "/".
    static const char *short_name(const char *path);
    // Zeroes the bytes of data (read at offset of the storage image) that
    // fall inside a packet-signing key area.
    static void mask_storage_keys(uint8_t *data, uint32_t offset, uint32_t len);

    uint8_t pending_files() const { return _count; }
    bool crash_dump_done() const { return _crash_dump_done; }

private:
    struct Entry {
        const char *name;
        int fd;
        uint32_t offset;
        bool fast;
    };
    void fill_list();
    void drop_first();
    bool open_first();
    void serve_first();

    HK_Logger &_front;
    HK_LoggerServices &_services;
    HK_HAL::Semaphore *_sem = nullptr;
    Entry _files[NUM_FILES] = {};
    uint8_t _count = 0;
    uint32_t _calls = 0;
    volatile bool _requested = false;
    bool _crash_dump_done = false;
    uint32_t _crash_dump_last_ms = 0;
    bool _crash_dump_started = false;
};

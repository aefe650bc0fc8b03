#pragma once
// HK_Logger_File: stores logs as numbered files "%s/%08u.BIN" on the SD
// card, by default in "/HKV/LOGS". Records go into a RAM ring from any
// thread; the logger's I/O thread writes the ring to the card in chunks
// of up to 4 KB that end on 512-byte boundaries of the file, and fsyncs
// after each. "LASTLOG.TXT" holds the newest log number, with a "D" when
// that log is to be thrown away unless the vehicle arms. At start-up the
// oldest logs are deleted until enough space is free; the back end also
// lists and reads logs for the download and erases them all on request.
//
// The ring has its own lock; the write file and its name are guarded by
// the file lock, which the main thread only takes with short timeouts.

#include "core/logger/HK_Logger_Backend.hpp"
#include "hal/ByteBuffer.hpp"
#include "hal/Semaphore.hpp"

#include <cstdint>

class HK_LoggerServices;

class HK_Logger_File : public HK_Logger_Backend {
public:
    static constexpr uint32_t WRITE_CHUNK_BYTES = 4096;
    static constexpr uint32_t CARD_BLOCK_BYTES = 512;
    static constexpr uint32_t FREE_SPACE_CHECK_MS = 1000;
    static constexpr int64_t MIN_FREE_BYTES = 8388608; // 8 MiB
    static constexpr uint32_t CRITICAL_RESERVE_BYTES = 1024;
    static constexpr uint32_t OPEN_RETRY_MS = 5000;
    static constexpr uint32_t WRITE_IDLE_MS = 2000;
    static constexpr const char *DEFAULT_DIRECTORY = "/HKV/LOGS";

    // Creates the back end with its start-up writer (owned); null when
    // the allocation fails.
    static HK_Logger_Backend *probe(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    HK_Logger_File(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    ~HK_Logger_File() override;

    bool CardInserted() const override;
    void EraseAll() override;
    void find_last_log() override;
    void get_log_boundaries(uint16_t list_entry, uint32_t &start_page, uint32_t &end_page) override;
    void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) override;
    int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                         uint8_t *data) override;
    uint16_t get_num_logs() override;
    bool erase_in_progress() const override { return _erase_log_num != 0; }
    uint16_t find_oldest_log() override;
    bool logging_started() const override { return _write_fd != -1; }
    void Init() override;
    uint32_t bufferspace_available() override;
    void stop_logging() override;
    void flush_and_stop() override;
    bool logging_failed() const override;
    void io_timer() override;

    // The newest log number from LASTLOG.TXT, and its discard mark.
    uint16_t last_log_num() const { return _last_log_num; }
    bool last_log_discard() const { return _last_log_discard; }
    // Log number of list entry e (from 1), 0 when there are no logs.
    uint16_t log_num_from_list_entry(uint16_t list_entry);
    // Name of log number n into buf; false when it does not fit.
    bool log_file_name(uint16_t log_num, char *buf, uint8_t len) const;
    // Log number of a directory entry name, 0 when not a log.
    static uint16_t dirent_to_log_num(const char *name);
    const char *log_directory() const { return _log_directory; }
    uint32_t buffer_size() const { return _writebuf.get_size(); }
    uint32_t buffered_bytes() const { return _writebuf.available(); }
    uint32_t file_bytes() const { return _write_offset; }
    bool io_thread_alive() const;
    bool recent_open_error() const;
    // The chunk length of a write of `buffered` contiguous bytes at file
    // size `file_size`: at most 4096, ending on a 512-byte boundary.
    static uint32_t chunk_length(uint32_t buffered, uint32_t file_size);

protected:
    void periodic_1Hz() override;
    bool WritesOK() const override;
    bool StartNewLogOK() const override;
    void PrepForArming_start_logging() override;
    void start_new_log() override;
    bool _WritePrioritisedBlock(const void *record, uint16_t size, bool critical) override;
    const float &rate_limit_param() const override;

private:
    // Ring bytes kept for critical records: min(ring size, 1 KB).
    uint32_t critical_reserve() const;
    void Prep_MinSpace();
    void erase_next();
    bool write_lastlog_file(uint16_t log_num);
    bool ensure_log_directory_exists();
    int64_t disk_space_avail();
    int64_t disk_space();
    bool file_exists(const char *name);
    void close_read_fd();
    // Closes the write file; the caller holds the file lock.
    void close_write_file();
    // Takes the file lock, waiting as long as it takes, and closes (I/O thread).
    void close_write_file_waiting();
    void write_chunk();
    // Smallest log number in the directory, and the smallest above
    // `above`; false when the directory cannot be read.
    bool scan_log_numbers(uint16_t above, uint16_t &smallest, uint16_t &smallest_above);

    HK_LoggerServices &_services;
    ByteBuffer _writebuf{0};
    HK_HAL::Semaphore *_buf_sem = nullptr;
    HK_HAL::Semaphore *_file_sem = nullptr;
    const char *_log_directory = DEFAULT_DIRECTORY;

    int _write_fd = -1;
    char _write_filename[48] = {};
    uint32_t _write_offset = 0;
    uint32_t _last_write_ms = 0;
    uint32_t _open_error_ms = 0;
    bool _open_error = false;
    bool _mtime_pending = false;
    bool _discard = false;
    bool _write_error = false;
    bool _open_failed_reported = false;
    uint16_t _last_log_num = 0;
    bool _last_log_discard = false;

    int _read_fd = -1;
    uint16_t _read_fd_log_num = 0;
    uint32_t _read_offset = 0;
    uint32_t _last_read_ms = 0; // the download's last read; no new log meanwhile

    volatile bool _new_log_requested = false;
    volatile bool _close_requested = false;
    uint16_t _erase_log_num = 0;
    bool _log_open_before_erase = false;
    uint32_t _last_io_ms = 0;
    const char *_io_operation = "";
    uint8_t _stuck_count = 0;
    uint32_t _free_space_last_check_ms = 0;
    int64_t _free_space_last = -1;
    uint32_t _last_startup_write_ms = 0;
};

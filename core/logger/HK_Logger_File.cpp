/*
 * Keeps logs as numbered .BIN files on the card, with a ring buffer between the writing threads
 * and the slow card. Writers copy whole records into the ring under _buf_sem; io_timer() moves
 * them to the file in chunks under _file_sem. Opening and erasing are asked for through
 * _new_log_requested and _erase_log_num and done by io_timer(), as is a close that could not get
 * the lock. LASTLOG.TXT holds the newest number, from which the oldest log and the list entries
 * are worked out, because numbers wrap at a maximum. A recent open error holds back writes, new
 * logs and reads for a while. Init() must succeed before the rest does anything.
 */
#include "core/logger/HK_Logger_File.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/logger/LoggerMessageWriter.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace {
constexpr uint32_t BUFFER_SHRINK_NUM = 9; // retry at 0.9 of the size
constexpr uint32_t BUFFER_SHRINK_DEN = 10;
constexpr uint32_t IO_STUCK_MS = 5000;
constexpr uint8_t STUCK_REPORT_EVERY = 32;
constexpr uint32_t STARTUP_THROTTLE_MS = 101;
constexpr uint32_t OPEN_DELAY_MS = 3000;
constexpr uint32_t DELETE_DELAY_MS = 2000;
constexpr uint32_t FILE_SEM_ARMED_MS = 1;
constexpr uint32_t FILE_SEM_DISARMED_MS = 20;
constexpr uint32_t FILE_SEM_IO_MS = 1;
constexpr uint32_t READ_PAGE_BYTES = 1024;
constexpr uint8_t MAX_EXTRA_DELETES = 10;
constexpr uint32_t PREP_WAIT_MS = 1000;
constexpr uint32_t READ_IDLE_MS = 10000; // a download silent this long is over

// Scoped take of a lock with a timeout; held() tells whether it was taken.
class TimedLock {
public:
    // A null lock counts as not held. A timeout of 0 waits without limit, which is why the users
    // that pass 0 do not test held().
    TimedLock(HK_HAL::Semaphore *sem, uint32_t timeout_ms)
        : _sem(sem), _held(sem != nullptr && sem->take(timeout_ms))
    {
    }
    ~TimedLock()
    {
        if (_held) {
            _sem->give();
        }
    }
    // A copy would give the lock back a second time.
    TimedLock(const TimedLock &) = delete;
    TimedLock &operator=(const TimedLock &) = delete;
    bool held() const { return _held; }

private:
    HK_HAL::Semaphore *_sem;
    bool _held;
};

// Declares an expected delay for a scope, so every declaration is ended
// however the scope is left (the monitor thread counts nested declarations
// and stays quiet until the count is back at zero).
class ExpectedDelay {
public:
    ExpectedDelay(HK_LoggerServices &services, uint32_t ms) : _services(services)
    {
        _services.expect_delay_ms(ms);
    }
    ~ExpectedDelay() { _services.expect_delay_ms(0); }
    ExpectedDelay(const ExpectedDelay &) = delete;
    ExpectedDelay &operator=(const ExpectedDelay &) = delete;

private:
    HK_LoggerServices &_services;
};
} // namespace

HK_Logger_Backend *HK_Logger_File::probe(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer)
{
    HK_Logger_File *b = new (std::nothrow) HK_Logger_File(front, writer);
    // Ownership of the writer passes here in both cases: with no back end to own it, it has to be
    // deleted.
    if (b == nullptr) {
        delete writer;
    }
    return b;
}

HK_Logger_File::HK_Logger_File(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : HK_Logger_Backend(front, writer), _services(front.services())
{
}

HK_Logger_File::~HK_Logger_File()
{
    // No lock is taken, so the I/O thread must be done with this object before it is destroyed.
    if (_write_fd != -1) {
        _services.close(_write_fd);
    }
    close_read_fd();
    delete _buf_sem;
    delete _file_sem;
}

void HK_Logger_File::Init()
{
    _buf_sem = _services.create_semaphore();
    _file_sem = _services.create_semaphore();
    const uint32_t wanted =
        static_cast<uint32_t>(_front.params().file_bufsize_kb > 0 ? _front.params().file_bufsize_kb
                                                                  : 0) *
        1024U;
    uint32_t size = wanted;
    bool ok = false;
    // Settles for a smaller ring when memory is short, a tenth less each time: 16384, 14745, 13270
    // and so on. Below one write chunk it gives up, and _initialised stays false, which makes the
    // back end refuse records.
    while (size >= WRITE_CHUNK_BYTES) {
        if (_writebuf.set_size(size)) {
            ok = true;
            break;
        }
        size = size * BUFFER_SHRINK_NUM / BUFFER_SHRINK_DEN;
    }
    char text[80];
    if (!ok || _buf_sem == nullptr || _file_sem == nullptr) {
        _services.console("Out of memory for logging\n");
        return;
    }
    if (size != wanted) {
        snprintf(text, sizeof(text), "HK_Logger: reduced buffer %u/%u\n", unsigned(size),
                 unsigned(wanted));
        _services.console(text);
    }
    snprintf(text, sizeof(text), "HK_Logger_File: buffer size=%u\n", unsigned(size));
    _services.console(text);
    // Set before the card is looked at, because Prep_MinSpace() asks CardInserted(), which is
    // false until then.
    _initialised = true;

    const char *custom = _services.custom_log_directory();
    if (custom != nullptr && custom[0] != '\0') {
        _log_directory = custom;
    }
    find_last_log();
    // The last log carried the "D" mark, so it is removed. LASTLOG.TXT keeps its number, and
    // start_new_log() uses that number again because the file is gone.
    if (_last_log_discard) {
        char name[sizeof(_write_filename)];
        if (log_file_name(_last_log_num, name, sizeof(name))) {
            _services.unlink(name);
        }
    }
    Prep_MinSpace();
}

// ---- names and numbers ----

bool HK_Logger_File::log_file_name(uint16_t log_num, char *buf, uint8_t len) const
{
    // An existing short name "%u.BIN" of the same number is used as it is.
    int n = snprintf(buf, len, "%s/%u.BIN", _log_directory, unsigned(log_num));
    if (n > 0 && n < len && const_cast<HK_Logger_File *>(this)->file_exists(buf)) {
        return true;
    }
    // For number 12 this gives "00000012.BIN". The name is returned whether or not the file
    // exists, since it also serves to create new logs.
    n = snprintf(buf, len, "%s/%08u.BIN", _log_directory, unsigned(log_num));
    return n > 0 && n < len;
}

uint16_t HK_Logger_File::dirent_to_log_num(const char *name)
{
    const size_t len = strlen(name);
    // 0 stands for "not a log". "00000012.BIN" gives 12, while "LASTLOG.TXT", "abc.BIN" and
    // "70000.BIN" give 0.
    if (len <= 4 || strcmp(&name[len - 4], ".BIN") != 0) {
        return 0;
    }
    const unsigned long n = strtoul(name, nullptr, 10);
    return n > 0xFFFFU ? 0 : static_cast<uint16_t>(n);
}

bool HK_Logger_File::file_exists(const char *name)
{
    return _services.file_size(name) >= 0;
}

void HK_Logger_File::find_last_log()
{
    // Reset first, so a missing, empty or unreadable LASTLOG.TXT leaves 0, which callers take as
    // no last log known.
    _last_log_num = 0;
    _last_log_discard = false;
    char path[sizeof(_write_filename)];
    snprintf(path, sizeof(path), "%s/LASTLOG.TXT", _log_directory);
    const int fd = _services.open(path, O_RDONLY);
    if (fd == -1) {
        return;
    }
    char buf[16] = {};
    // One byte is held back so that the text stays terminated. "12D" gives number 12 with end left
    // on the "D".
    const int32_t n = _services.read(fd, buf, sizeof(buf) - 1);
    _services.close(fd);
    if (n <= 0) {
        return;
    }
    char *end = nullptr;
    const unsigned long num = strtoul(buf, &end, 10);
    _last_log_num = num > 0xFFFFU ? 0 : static_cast<uint16_t>(num);
    _last_log_discard = end != nullptr && *end == 'D';
}

bool HK_Logger_File::scan_log_numbers(uint16_t above, uint16_t &smallest, uint16_t &smallest_above)
{
    smallest = 0;
    smallest_above = 0;
    // One declaration covers the whole scan, one more each entry read.
    ExpectedDelay scan(_services, OPEN_DELAY_MS);
    void *dir = _services.opendir(_log_directory);
    if (dir == nullptr) {
        return false;
    }
    const uint16_t max = _front.get_max_num_logs();
    for (;;) {
        ExpectedDelay entry(_services, OPEN_DELAY_MS);
        const char *name = _services.readdir(dir);
        if (name == nullptr) {
            break;
        }
        const uint16_t n = dirent_to_log_num(name);
        // Other files, and numbers above the present maximum, are passed over so they cannot upset
        // the wrap arithmetic.
        if (n == 0 || n > max) {
            continue;
        }
        if (smallest == 0 || n < smallest) {
            smallest = n;
        }
        if (n > above && (smallest_above == 0 || n < smallest_above)) {
            smallest_above = n;
        }
    }
    _services.closedir(dir);
    return true;
}

uint16_t HK_Logger_File::find_oldest_log()
{
    // The scan reads the whole directory, so its result is kept; 0 means not known. It is
    // forgotten when a log is opened, an erase ends or a removal fails.
    if (_cached_oldest_log != 0) {
        return _cached_oldest_log;
    }
    find_last_log();
    if (_last_log_num == 0) {
        return 0;
    }
    uint16_t smallest = 0;
    uint16_t smallest_above = 0;
    if (!scan_log_numbers(_last_log_num, smallest, smallest_above)) {
        return 0;
    }
    // After a wrap the oldest log is the smallest number above the last one: with last 3 and logs
    // 1 to 3 and 200 to 500 on the card it is 200. Without a wrap nothing lies above the last, so
    // with logs 5 to 12 it is 5.
    _cached_oldest_log = smallest_above != 0 ? smallest_above : smallest;
    return _cached_oldest_log;
}

uint16_t HK_Logger_File::get_num_logs()
{
    find_last_log();
    const uint16_t last = _last_log_num;
    uint16_t smallest = 0;
    uint16_t smallest_above = 0;
    if (!scan_log_numbers(last, smallest, smallest_above)) {
        return 0;
    }
    if (smallest_above == 0) {
        return last;
    }
    // After a wrap there are two runs of numbers, one up to last and one up to the maximum. With
    // last 3, smallest above 200 and maximum 500 that is 3 + 301 = 304.
    return static_cast<uint16_t>(last + (_front.get_max_num_logs() - smallest_above + 1));
}

uint16_t HK_Logger_File::log_num_from_list_entry(uint16_t list_entry)
{
    const uint16_t oldest = find_oldest_log();
    if (oldest == 0 || list_entry == 0) {
        return 0;
    }
    // Entries count from 1 at the oldest log and wrap like the numbers. With oldest 200 and
    // maximum 500, entry 301 is log 500, and entry 302 comes to 501 and so is log 1. The sum is 32
    // bits wide because it can pass 65535.
    uint32_t n = uint32_t(oldest) + list_entry - 1;
    const uint16_t max = _front.get_max_num_logs();
    if (n > max) {
        n -= max;
    }
    return static_cast<uint16_t>(n);
}

// ---- free space ----

int64_t HK_Logger_File::disk_space_avail()
{
    // Names the card call in progress, so that the stuck-thread report in periodic_1Hz() can tell
    // where the I/O thread hangs.
    _io_operation = "disk_space_avail";
    const int64_t r = _services.disk_free(_log_directory);
    _io_operation = "";
    return r;
}

int64_t HK_Logger_File::disk_space()
{
    return _services.disk_space(_log_directory);
}

void HK_Logger_File::Prep_MinSpace()
{
    if (_services.was_watchdog_reset() || !CardInserted()) {
        return;
    }
    const uint16_t first = find_oldest_log();
    if (first == 0) {
        return;
    }
    // Worked out in 64 bits, as a limit of 5000 MB is already 5000000000 bytes and does not fit in
    // 32.
    const int64_t limit = int64_t(_front.params().min_mb_free) * 1000000;
    const uint16_t max = _front.get_max_num_logs();
    uint16_t log_to_remove = first;
    uint16_t count = 0;
    char text[128];
    // Removes logs from the oldest upwards and measures the free space again before each one. With
    // oldest 200 and maximum 500 it runs 200 to 500, then 1 to 199, and stops on coming back to
    // 200.
    do {
        const int64_t avail = disk_space_avail();
        // A failed measurement also ends the loop, so nothing is deleted on an unknown figure.
        if (avail == -1 || avail >= limit) {
            break;
        }
        if (count++ > max + MAX_EXTRA_DELETES) {
            HK_INTERNAL_ERROR(many_deletes);
            break;
        }
        char name[sizeof(_write_filename)];
        if (!log_file_name(log_to_remove, name, sizeof(name))) {
            HK_INTERNAL_ERROR(bad_getfile);
            break;
        }
        if (file_exists(name)) {
            snprintf(text, sizeof(text),
                     "Removing (%s) for minimum-space requirements (%.0fMB < %.0fMB)\n", name,
                     static_cast<double>(static_cast<float>(avail) * 1e-6f),
                     static_cast<double>(static_cast<float>(limit) * 1e-6f));
            _services.console(text);
            _services.expect_delay_ms(DELETE_DELAY_MS);
            const int ret = _services.unlink(name);
            _services.expect_delay_ms(0);
            if (ret == -1) {
                // errno is kept at once, before later calls can change it. A file that is already
                // gone does not matter and the loop goes on; another error ends it.
                const int err = errno;
                snprintf(text, sizeof(text), "Failed to remove %s: %s\n", name,
                         _services.strerror(err));
                _services.console(text);
                _cached_oldest_log = 0;
                if (err != ENOENT) {
                    break;
                }
            }
        }
        log_to_remove = log_to_remove >= max ? 1 : static_cast<uint16_t>(log_to_remove + 1);
    } while (log_to_remove != first);
}

// ---- state ----

bool HK_Logger_File::recent_open_error() const
{
    // Once the retry time has passed this is false again although _open_error is still set, and
    // that is what lets the next attempt through.
    return _open_error && _services.millis() - _open_error_ms < OPEN_RETRY_MS;
}

bool HK_Logger_File::io_thread_alive() const
{
    // Before the system is initialised the I/O thread is not expected to run, so its old time
    // stamp is not held against it.
    return !_services.system_initialized() || _services.millis() - _last_io_ms < IO_STUCK_MS;
}

bool HK_Logger_File::CardInserted() const
{
    return _initialised && !recent_open_error();
}

bool HK_Logger_File::WritesOK() const
{
    return _write_fd != -1 && !recent_open_error();
}

bool HK_Logger_File::StartNewLogOK() const
{
    return !recent_open_error() && HK_Logger_Backend::StartNewLogOK();
}

bool HK_Logger_File::logging_failed() const
{
    return !_initialised || recent_open_error() || !io_thread_alive() || _write_error;
}

const float &HK_Logger_File::rate_limit_param() const
{
    return _front.params().file_ratemax_hz;
}

uint32_t HK_Logger_File::critical_reserve() const
{
    return _writebuf.get_size() < CRITICAL_RESERVE_BYTES ? _writebuf.get_size()
                                                         : CRITICAL_RESERVE_BYTES;
}

uint32_t HK_Logger_File::bufferspace_available()
{
    const uint32_t space = _writebuf.space();
    // Stops at 0 when critical records have eaten into the reserve; the unsigned difference would
    // otherwise wrap to a huge figure.
    return space > critical_reserve() ? space - critical_reserve() : 0;
}

// ---- buffer writes (any thread) ----

bool HK_Logger_File::_WritePrioritisedBlock(const void *record, uint16_t size, bool critical)
{
    // Waits as long as needed, so that records from several threads do not mix in the ring. The
    // lock has to be recursive: the next call may run the start-up writer, which comes back into
    // this method on the same thread.
    TimedLock lock(_buf_sem, 0);
    if (!WriteBlockCheckStartupMessages()) {
        _dropped++;
        return false;
    }
    const uint32_t space = _writebuf.space();
    // Start-up messages after the formats may use the reserve, but once the space is below it they
    // are slowed to one per 101 ms. A refusal here is not counted as a drop.
    if (_writing_startup_messages && _startup_writer != nullptr && _startup_writer->fmt_done()) {
        const uint32_t now_ms = _services.millis();
        if (now_ms - _last_startup_write_ms < STARTUP_THROTTLE_MS &&
            _writebuf.get_size() > CRITICAL_RESERVE_BYTES && space < CRITICAL_RESERVE_BYTES) {
            return false;
        }
        _last_startup_write_ms = now_ms;
    } else if (!critical) {
        // A normal record must leave the reserve untouched. With, say, a 1000-byte reserve and
        // 1050 bytes free, 50 bytes fit and 60 are refused.
        if (space < critical_reserve() + size) {
            _dropped++;
            return false;
        }
    }
    // Critical records may use the reserve, but no record is stored in part: a cut one would spoil
    // the log for its readers.
    if (space < size) {
        _dropped++;
        return false;
    }
    _writebuf.write(static_cast<const uint8_t *>(record), size);
    note_write(size, _writebuf.space());
    return true;
}

// ---- the log file ----

void HK_Logger_File::close_read_fd()
{
    if (_read_fd != -1) {
        _services.close(_read_fd);
        _read_fd = -1;
        _read_fd_log_num = 0;
    }
}

void HK_Logger_File::stop_logging()
{
    // The I/O thread may be in the middle of a write to this file: closing
    // it under that write would corrupt the file system's file object, so
    // the close waits for the file lock (briefly while armed). When the lock
    // cannot be had the close is handed to the I/O thread, which takes the
    // lock without a timeout.
    const uint32_t timeout_ms =
        _front.vehicle_is_armed() ? FILE_SEM_ARMED_MS : FILE_SEM_DISARMED_MS;
    TimedLock lock(_file_sem, timeout_ms);
    if (!lock.held()) {
        _close_requested = true;
        return;
    }
    close_write_file();
}

void HK_Logger_File::flush_and_stop()
{
    // Records enter the buffer whole, so the file ends on a record once
    // the buffer has been written out to its end. Other threads may add
    // records while a write blocks; they are written too.
    TimedLock lock(_file_sem, 0);
    // readptr() gives the bytes up to the physical end of the ring, so data that wraps round takes
    // at least two passes.
    while (_write_fd != -1 && _writebuf.available() > 0) {
        uint32_t run = 0;
        const uint8_t *head = _writebuf.readptr(run);
        const uint32_t nbytes = _writebuf.available();
        if (head == nullptr) {
            break;
        }
        _io_operation = "write";
        const int32_t written = _services.write(_write_fd, head, run < nbytes ? run : nbytes);
        _io_operation = "";
        // A write that takes nothing ends the flush; the file is closed all the same and the rest
        // stays in the ring.
        if (written <= 0) {
            break;
        }
        _write_offset += uint32_t(written);
        _writebuf.advance(uint32_t(written));
    }
    close_write_file();
}

void HK_Logger_File::close_write_file()
{
    // The caller holds the file lock. The close also settles a request left by stop_logging(),
    // which would otherwise close the next log.
    _close_requested = false;
    if (_write_fd != -1) {
        const int fd = _write_fd;
        // Cleared before the close, so WritesOK() refuses records and no one picks up a descriptor
        // that is going away.
        _write_fd = -1;
        _io_operation = "close";
        _services.close(fd);
        _io_operation = "";
    }
}

void HK_Logger_File::close_write_file_waiting()
{
    // Has no time limit, so it is for the I/O thread, which can afford to wait; the main thread
    // goes through stop_logging().
    TimedLock lock(_file_sem, 0);
    close_write_file();
}

bool HK_Logger_File::ensure_log_directory_exists()
{
    if (_services.mkdir(_log_directory) == -1 && errno != EEXIST) {
        char text[96];
        snprintf(text, sizeof(text), "Failed to create log directory %s : %s\n", _log_directory,
                 _services.strerror(errno));
        _services.console(text);
        return false;
    }
    return true;
}

bool HK_Logger_File::write_lastlog_file(uint16_t log_num)
{
    char path[sizeof(_write_filename)];
    snprintf(path, sizeof(path), "%s/LASTLOG.TXT", _log_directory);
    char buf[16];
    // This is the form find_last_log() reads back: log 12 is stored as "12", or as "12D" while it
    // is still to be discarded.
    const int n = snprintf(buf, sizeof(buf), "%u%s\r\n", unsigned(log_num), _discard ? "D" : "");
    const int fd = _services.open(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd == -1) {
        return false;
    }
    const bool ok = _services.write(fd, buf, uint32_t(n)) == n;
    _services.close(fd);
    return ok;
}

void HK_Logger_File::start_new_log()
{
    if (recent_open_error()) {
        return;
    }
    // During an erase the open is put off; the flag makes periodic_1Hz() ask again once the erase
    // has ended.
    if (_erase_log_num != 0) {
        _log_open_before_erase = true;
        return;
    }
    // Counts as failed until the end is reached, so each early return below leaves the retry delay
    // running and writes shut out.
    _open_error = true;
    _open_error_ms = _services.millis();
    close_write_file_waiting();
    start_new_log_reset_variables();
    close_read_fd();

    const int64_t space = disk_space();
    // The size test comes first so that a file system reporting no size is not taken for a full
    // one.
    if (space > 0 && disk_space_avail() < MIN_FREE_BYTES) {
        _services.console("Out of space for logging\n");
        return;
    }
    find_last_log();
    uint16_t log_num = _last_log_num;
    char name[sizeof(_write_filename)];
    // The last number is used again when its file is missing or empty, so failed opens and
    // discarded logs do not use up numbers.
    if (log_num == 0 ||
        (log_file_name(log_num, name, sizeof(name)) && _services.file_size(name) > 0)) {
        log_num++;
    }
    // With a maximum of 500, log 500 is followed by log 1, whose old content the truncating open
    // removes.
    if (log_num > _front.get_max_num_logs()) {
        log_num = 1;
    }
    // The file name and descriptor change under the lock. If it is busy the start is given up for
    // now and comes round again after the retry delay.
    TimedLock lock(_file_sem, FILE_SEM_IO_MS);
    if (!lock.held()) {
        return;
    }
    if (!log_file_name(log_num, _write_filename, sizeof(_write_filename))) {
        return;
    }
    uint64_t utc_us = 0;
    // Without a set clock the file gets a wrong time; write_chunk() corrects it after the first
    // successful write with UTC known.
    _mtime_pending = !_services.utc_usec(utc_us);
    ensure_log_directory_exists();
    _services.expect_delay_ms(OPEN_DELAY_MS);
    _write_fd = _services.open(_write_filename, O_WRONLY | O_CREAT | O_TRUNC);
    _services.expect_delay_ms(0);
    // The open may have replaced the oldest log, so the kept number no longer holds.
    _cached_oldest_log = 0;
    if (_write_fd == -1) {
        // Reported once per run of failures, since the attempt is repeated; a successful open arms
        // the report again.
        if (!_open_failed_reported) {
            _open_failed_reported = true;
            char text[96];
            snprintf(text, sizeof(text), "Log open fail for %s - %s\n", _write_filename,
                     _services.strerror(errno));
            _services.console(text);
        }
        return;
    }
    {
        // Empty the ring before writes are let in again (the open error
        // keeps WritesOK false until then), so no record is cut by it.
        TimedLock buf_lock(_buf_sem, 0);
        _writebuf.clear();
    }
    _open_failed_reported = false;
    _last_write_ms = _services.millis();
    _write_offset = 0;
    _open_error = false;
    // Must come before write_lastlog_file(), which reads it to add the "D". The mark makes Init()
    // remove the log at the next start, unless io_timer() sees the vehicle armed and writes
    // LASTLOG.TXT again without it.
    _discard = _front.params().log_disarmed == 3;
    _last_log_num = log_num;
    // Without LASTLOG.TXT this log would not be found as the newest, so a failure counts as an
    // open error and holds back writes.
    if (!write_lastlog_file(log_num)) {
        _open_error = true;
        _open_error_ms = _services.millis();
    }
}

uint32_t HK_Logger_File::chunk_length(uint32_t buffered, uint32_t file_size)
{
    uint32_t chunk = buffered < WRITE_CHUNK_BYTES ? buffered : WRITE_CHUNK_BYTES;
    // Trims the chunk so that the file ends on a card block. With 512-byte blocks, a file of 100
    // bytes and 4096 to write, the excess is 100, so 3996 are written and the file ends at 4096.
    // When the data does not reach a boundary, as with 50 bytes buffered, it is written whole.
    const uint32_t excess = (file_size + chunk) % CARD_BLOCK_BYTES;
    if (excess != 0 && excess < chunk) {
        chunk -= excess;
    }
    return chunk;
}

void HK_Logger_File::io_timer()
{
    const uint32_t now_ms = _services.millis();
    // Stamped before the card is touched, so a call that hangs shows up as a stamp growing old in
    // io_thread_alive().
    _last_io_ms = now_ms;
    if (_close_requested) {
        close_write_file_waiting();
    }
    if (_new_log_requested) {
        start_new_log();
        // Cleared after the attempt, so periodic_1Hz() does not ask for a second log while this
        // one is being opened.
        _new_log_requested = false;
    }
    // An erase takes the whole step but removes one number at a time, which keeps each step short
    // and the time stamp above fresh.
    if (_erase_log_num != 0) {
        erase_next();
        return;
    }
    if (_write_fd == -1 || !_initialised || recent_open_error()) {
        return;
    }
    // A log that has seen the vehicle armed is worth keeping, so its "D" mark is taken off.
    if (_discard && _front.vehicle_is_armed()) {
        _discard = false;
        write_lastlog_file(_last_log_num);
    }
    const uint32_t nbytes = _writebuf.available();
    // Less than a chunk waits for more data, which saves small writes, but no longer than the idle
    // time, so a quiet log still reaches the card.
    if (nbytes == 0 || (nbytes < WRITE_CHUNK_BYTES && now_ms - _last_write_ms < WRITE_IDLE_MS)) {
        return;
    }
    if (now_ms - _free_space_last_check_ms > FREE_SPACE_CHECK_MS) {
        _free_space_last_check_ms = now_ms;
        _free_space_last = disk_space_avail();
        if (_free_space_last != -1 && _free_space_last < MIN_FREE_BYTES && disk_space() > 0) {
            _services.console("Out of space for logging\n");
            stop_logging();
            // Set after the file is closed; otherwise periodic_1Hz() would ask for a new log
            // within a second on a card that is still full.
            _open_error = true;
            _open_error_ms = now_ms;
            return;
        }
    }
    write_chunk();
}

void HK_Logger_File::write_chunk()
{
    uint32_t run = 0;
    const uint8_t *head = _writebuf.readptr(run);
    if (head == nullptr) {
        return;
    }
    const uint32_t nbytes = _writebuf.available();
    // The write has to come from one contiguous piece, so it also stops where the ring wraps; the
    // rest follows on a later call.
    const uint32_t chunk = chunk_length(run < nbytes ? run : nbytes, _write_offset);
    TimedLock lock(_file_sem, FILE_SEM_IO_MS);
    // The descriptor is tested again because another thread may have closed the file before this
    // one got the lock.
    if (!lock.held() || _write_fd == -1) {
        return;
    }
    const uint32_t now_ms = _services.millis();
    _io_operation = "write";
    const int32_t written = _services.write(_write_fd, head, chunk);
    _io_operation = "";
    if (written > 0) {
        _last_write_ms = now_ms;
        _write_offset += uint32_t(written);
        _write_error = false;
        // Just the bytes the card took leave the ring, so a short write loses nothing and the rest
        // goes out next time.
        _writebuf.advance(uint32_t(written));
        _io_operation = "fsync";
        // Makes the data and the file's new length reach the card, so that they outlast a power
        // cut.
        _services.fsync(_write_fd);
        _io_operation = "";
        uint64_t utc_us = 0;
        if (_mtime_pending && _services.utc_usec(utc_us)) {
            _services.set_mtime(_write_filename, static_cast<uint32_t>(utc_us / 1000000U));
            _mtime_pending = false;
        }
        return;
    }
    // A failed write leaves its data in the ring to be tried again. The file is given up once no
    // write has succeeded for file_timeout_s seconds; after that periodic_1Hz() can ask for a new
    // log.
    if (now_ms - _last_write_ms > uint32_t(_front.params().file_timeout_s) * 1000U) {
        const int fd = _write_fd;
        _write_fd = -1;
        _services.close(fd);
        char text[80];
        snprintf(text, sizeof(text), "Failed to write to File: %s\n", _services.strerror(errno));
        _services.console(text);
    }
    _write_error = true;
}

// ---- periodic and arming ----

void HK_Logger_File::periodic_1Hz()
{
    HK_Logger_Backend::periodic_1Hz();
    // An open download keeps new logs from starting below, so one that has gone quiet is closed
    // here.
    if (_read_fd != -1 && _services.millis() - _last_read_ms > READ_IDLE_MS) {
        close_read_fd();
    }
    if (_initialised) {
        // A log that was open before the erase comes back without asking logging_enabled(); the
        // other branch does ask, and also respects the retry delay.
        if (_write_fd == -1 && _read_fd == -1 && _erase_log_num == 0 && _log_open_before_erase) {
            _log_open_before_erase = false;
            _new_log_requested = true;
        } else if (!_new_log_requested && _write_fd == -1 && _read_fd == -1 && logging_enabled() &&
                   !recent_open_error()) {
            _new_log_requested = true;
        }
    }
    if (!io_thread_alive()) {
        // Reports the first time and then on each 32nd call, about every half minute while the
        // thread stays stuck.
        if (_stuck_count++ % STUCK_REPORT_EVERY == 0) {
            char text[64];
            snprintf(text, sizeof(text), "HK_Logger: stuck thread (%s)", _io_operation);
            _services.send_text(2, text);
        }
    }
    create_rate_limiter_if_needed();
}

void HK_Logger_File::PrepForArming_start_logging()
{
    if (logging_started()) {
        return;
    }
    // The file is opened on the I/O thread; this one waits up to 1 s for it and keeps the
    // estimator running meanwhile. It may return with no log open, so callers have to check
    // logging_started().
    _new_log_requested = true;
    _services.expect_delay_ms(PREP_WAIT_MS + 100);
    const uint32_t start_ms = _services.millis();
    while (!logging_started() && _services.millis() - start_ms < PREP_WAIT_MS) {
        _services.ahrs_update();
        _services.sleep_us(1000);
    }
    _services.expect_delay_ms(0);
}

// ---- erase ----

void HK_Logger_File::EraseAll()
{
    if (_front.vehicle_is_armed() || !_initialised) {
        return;
    }
    // Noted before the stop, which would make it false; periodic_1Hz() uses it to start logging
    // again after the erase.
    _log_open_before_erase = logging_started();
    stop_logging();
    // A log read by a download moments ago is still open, and the card
    // refuses to remove an open file: that log would survive the erase.
    close_read_fd();
    // Set last, as it starts the erase on the I/O thread. Should stop_logging() have left the
    // close to that thread, io_timer() does it before the first removal.
    _erase_log_num = 1;
}

void HK_Logger_File::erase_next()
{
    char name[sizeof(_write_filename)];
    // LASTLOG.TXT goes last, after the numbers 1 to the maximum, so the newest number can still be
    // read if the erase is cut short. Setting _erase_log_num to 0 lets io_timer() write again.
    if (_erase_log_num > _front.get_max_num_logs()) {
        snprintf(name, sizeof(name), "%s/LASTLOG.TXT", _log_directory);
        _services.unlink(name);
        _cached_oldest_log = 0;
        _erase_log_num = 0;
        return;
    }
    if (!log_file_name(_erase_log_num, name, sizeof(name))) {
        _erase_log_num = 0;
        return;
    }
    // Numbers without a file are tried too; their failed removal does no harm and the count simply
    // goes on.
    _services.unlink(name);
    _erase_log_num++;
}

// ---- download ----

void HK_Logger_File::get_log_boundaries(uint16_t list_entry, uint32_t &start_page,
                                        uint32_t &end_page)
{
    uint32_t size = 0;
    uint32_t utc = 0;
    get_log_info(list_entry, size, utc);
    start_page = 0;
    end_page = size / READ_PAGE_BYTES;
}

void HK_Logger_File::get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc)
{
    size = 0;
    time_utc = 0;
    const uint16_t log_num = log_num_from_list_entry(list_entry);
    if (log_num == 0) {
        return;
    }
    // The log being written is described from memory: its size is what has been written so far and
    // its time is now, or 0 with no clock set.
    if (_write_fd != -1 && log_num == _last_log_num) {
        size = _write_offset;
        uint64_t utc_us = 0;
        if (_services.utc_usec(utc_us)) {
            time_utc = static_cast<uint32_t>(utc_us / 1000000U);
        }
        return;
    }
    char name[sizeof(_write_filename)];
    if (log_file_name(log_num, name, sizeof(name))) {
        const int64_t s = _services.file_size(name);
        size = s > 0 ? static_cast<uint32_t>(s) : 0;
        uint32_t mtime_s = 0;
        if (_services.file_mtime(name, mtime_s)) {
            time_utc = mtime_s;
        }
    }
}

int16_t HK_Logger_File::get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset,
                                     uint16_t len, uint8_t *data)
{
    if (!_initialised || recent_open_error()) {
        return -1;
    }
    const uint16_t log_num = log_num_from_list_entry(list_entry);
    if (log_num == 0) {
        return -1;
    }
    // Keeps periodic_1Hz() from taking the download for an abandoned one.
    _last_read_ms = _services.millis();
    if (_read_fd != -1 && _read_fd_log_num != log_num) {
        close_read_fd();
    }
    if (_read_fd == -1) {
        char name[sizeof(_write_filename)];
        if (!log_file_name(log_num, name, sizeof(name))) {
            return -1;
        }
        // Reading and writing do not go on together: logging stops here, and periodic_1Hz() starts
        // a new log once the read file is closed.
        stop_logging();
        _services.expect_delay_ms(OPEN_DELAY_MS);
        _read_fd = _services.open(name, O_RDONLY);
        _services.expect_delay_ms(0);
        if (_read_fd == -1) {
            _open_error = true;
            _open_error_ms = _services.millis();
            char text[96];
            snprintf(text, sizeof(text), "Log read open fail for %s - %s\n", name,
                     _services.strerror(errno));
            _services.console(text);
            return -1;
        }
        _read_fd_log_num = log_num;
        _read_offset = 0;
    }
    // Page 3 with offset 100 is byte 3172 of the file.
    const uint32_t pos = uint32_t(page) * READ_PAGE_BYTES + offset;
    // Reads that follow on from one another need no seek, which is the usual case in a download.
    if (pos != _read_offset) {
        if (_services.lseek(_read_fd, int32_t(pos), SEEK_SET) == -1) {
            close_read_fd();
            return -1;
        }
        _read_offset = pos;
    }
    const int32_t n = _services.read(_read_fd, data, len);
    if (n < 0) {
        // Where a failed read left the file's position is unknown: the
        // next read opens and seeks again rather than reading on from it.
        close_read_fd();
        return -1;
    }
    // Moves on by what was really read, which may be less than asked near the end of the file and
    // 0 at it.
    _read_offset += uint32_t(n);
    return static_cast<int16_t>(n);
}

/*
 * Keeps the whole store in a RAM mirror and writes changed lines to a flash log in the background.
 * The first read or write opens the log; write_block() then updates the mirror and marks lines
 * dirty, and each _timer_tick() sends out one run of lines and clears the bits of those that were
 * written. The log calls back into this class for its flash access. The storage semaphore covers
 * opening, write_block(), flushing and erasing, and flash operations are declared as expected
 * delays.
 */
#include "board_port/Storage.hpp"

#include "hal/Util.hpp"

#include <cstdarg>
#include <cstring>

namespace ChibiOS {

namespace {

// Holds the storage semaphore for a scope.
class Locked {
public:
    explicit Locked(Storage::Services &s) : _s(s) { _s.take(); }
    ~Locked() { _s.give(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    Storage::Services &_s;
};

// Declares an expected delay for a scope.
class Expecting {
public:
    // The destructor's 0 ends the declaration on every way out of the scope, failed operations
    // included.
    Expecting(Storage::Services &s, uint32_t ms) : _s(s) { _s.expect_delay_ms(ms); }
    ~Expecting() { _s.expect_delay_ms(0); }
    Expecting(const Expecting &) = delete;
    Expecting &operator=(const Expecting &) = delete;

private:
    Storage::Services &_s;
};

constexpr uint32_t WRITE_EXPECT_MS = 1;
constexpr uint32_t ERASE_EXPECT_MS = 1000;
constexpr uint32_t BACKUP_EXPECT_MS = 3000;

// The size is tested first so that STORAGE_SIZE - n cannot drop below zero; adding offset and n is
// avoided altogether.
bool range_ok(uint16_t offset, size_t n)
{
    return n <= Storage::STORAGE_SIZE && offset <= Storage::STORAGE_SIZE - n;
}

} // namespace

Storage::Storage(Services &services, HK_StorageBackup *backup)
    : _services(services), _backup(backup), _flash(_buffer, FLASH_SECTOR_SIZE, *this)
{
}

void Storage::print(const char *fmt, ...)
{
    char text[96];
    va_list ap;
    va_start(ap, fmt);
    HK_HAL::Util::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    _services.console(text);
}

// ---------------------------------------------------------------- opening

void Storage::open_if_needed()
{
    if (_state == STATE_OPEN) {
        return;
    }
    Locked lock(_services);
    // Tested again under the semaphore, because another thread may have opened the store while
    // this one waited.
    if (_state != STATE_OPEN) {
        open_locked();
    }
}

void Storage::open_locked()
{
    memset(_dirty_mask, 0, sizeof(_dirty_mask));
    memset(_joined_mask, 0, sizeof(_joined_mask));
    print("Storage: Using flash pages %u and %u\n", unsigned(FIRST_FLASH_PAGE),
          unsigned(FIRST_FLASH_PAGE + 1));
    if (!_flash.init()) {
        _services.panic("Unable to init flash storage");
    }
    // After a watchdog reset while armed the backup is skipped, so start-up does not wait for a
    // write that declares up to 3000 ms.
    if (_backup != nullptr && !_services.watchdog_reset_while_armed()) {
        Expecting delay(_services, BACKUP_EXPECT_MS);
        (void)_backup->write(_buffer); // a missing card only loses the backup
    }
    // Set only after the mirror is loaded: _timer_tick() and get_storage_ptr() test the state
    // without the semaphore and must not use the mirror earlier.
    _state = STATE_OPEN;
    print("Initialised Storage type=%d\n", int(STATE_OPEN));
}

// ---------------------------------------------------------------- reads and writes

void Storage::read_block(void *dst, uint16_t offset, size_t n)
{
    // A range outside the store leaves dst untouched, and the caller gets no error.
    if (!range_ok(offset, n)) {
        return;
    }
    open_if_needed();
    memcpy(dst, &_buffer[offset], n);
}

void Storage::write_block(uint16_t offset, const void *src, size_t n)
{
    if (!range_ok(offset, n) || n == 0) {
        return;
    }
    // Open before comparing: until then the mirror does not hold the store.
    open_if_needed();
    Locked lock(_services);
    // Rewriting identical content marks nothing dirty and so costs no flash write.
    if (memcmp(&_buffer[offset], src, n) == 0) {
        return;
    }
    memcpy(&_buffer[offset], src, n);
    mark_dirty(offset, uint16_t(n));
}

bool Storage::bit_set(const uint32_t *mask, uint16_t line)
{
    return (mask[line / 32] & (1u << (line % 32))) != 0;
}

void Storage::set_bit(uint32_t *mask, uint16_t line)
{
    mask[line / 32] |= 1u << (line % 32);
}

void Storage::clear_bit(uint32_t *mask, uint16_t line)
{
    mask[line / 32] &= ~(1u << (line % 32));
}

void Storage::mark_dirty(uint16_t offset, uint16_t n)
{
    const uint16_t first = offset / LINE_SIZE;
    // Uses the last byte written, so a write ending exactly on a line boundary does not mark the
    // next line. This needs n > 0, which write_block() ensures.
    const uint16_t last = uint16_t((offset + n - 1) / LINE_SIZE);
    // A write that fits one flash block is kept together on its way out.
    const bool join = last - first < MAX_RUN_LINES;
    for (uint16_t line = first; line <= last; line++) {
        if (line >= NUM_LINES) {
            _services.internal_error(ERROR_BITMASK_RANGE);
            return;
        }
        set_bit(_dirty_mask, line);
        if (join && line < last) {
            set_bit(_joined_mask, line);
        }
    }
}

bool Storage::flush_pending()
{
    for (uint16_t word = 0; word < DIRTY_WORDS; word++) {
        if (_dirty_mask[word] != 0) {
            return true;
        }
    }
    return false;
}

bool Storage::line_dirty(uint16_t line) const
{
    return line < NUM_LINES && bit_set(_dirty_mask, line);
}

bool Storage::on_flash(uint16_t offset, size_t n) const
{
    if (n == 0) {
        return true;
    }
    if (n > STORAGE_SIZE || offset > STORAGE_SIZE - n) {
        return false;
    }
    const uint16_t last = uint16_t((offset + n - 1) / LINE_SIZE);
    // One dirty line is enough to fail the range, since a dirty bit is cleared by a flush only
    // after the log accepted that line.
    for (uint16_t line = uint16_t(offset / LINE_SIZE); line <= last; line++) {
        if (line_dirty(line)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- flushing

void Storage::_timer_tick()
{
    if (_state != STATE_OPEN) {
        return;
    }
    uint16_t word = 0;
    while (word < DIRTY_WORDS && _dirty_mask[word] == 0) {
        word++;
    }
    if (word == DIRTY_WORDS) {
        // Advances only on passes that find nothing dirty; healthy() measures from here.
        _last_clean_ms = _services.millis();
        return;
    }
    uint8_t bit = 0;
    while (!(_dirty_mask[word] & (1u << bit))) {
        bit++;
    }
    const uint16_t line = uint16_t(word * 32 + bit);

    Locked lock(_services);
    // The run: this line and those joined to it, up to one flash block.
    uint8_t run = 1;
    while (run < MAX_RUN_LINES && line + run < NUM_LINES &&
           bit_set(_joined_mask, uint16_t(line + run - 1))) {
        run++;
    }
    const uint16_t bytes = uint16_t(run * LINE_SIZE);
    // This snapshot is what the mirror is compared with after the write, to tell which lines still
    // match.
    memcpy(_line_copy, &_buffer[line * LINE_SIZE], bytes);
    bool ok;
    {
        Expecting delay(_services, WRITE_EXPECT_MS);
        ok = _flash.write(uint16_t(line * LINE_SIZE), bytes);
    }
    // The dirty and joined bits are left alone here, so a later tick sends the same run again.
    if (!ok) {
        _failure_length = bytes;
        retry_after_failure();
        return;
    }
    // A line changed during the write stays dirty and goes again, and so
    // does its link to the next line.
    bool previous_clean = false;
    for (uint8_t i = 0; i < run; i++) {
        const uint16_t l = uint16_t(line + i);
        const bool clean =
            memcmp(&_line_copy[i * LINE_SIZE], &_buffer[l * LINE_SIZE], LINE_SIZE) == 0;
        if (clean) {
            clear_bit(_dirty_mask, l);
        }
        if (i > 0 && clean && previous_clean) {
            clear_bit(_joined_mask, uint16_t(l - 1));
        }
        previous_clean = clean;
    }
}

// After a failed line write: rebuild the flash log from the mirror when the
// flash kept failing or the log cannot go on by itself, at most every
// REINIT_INTERVAL_MS and only while erasing is allowed. Runs here, after the
// log's write has returned, never inside it.
void Storage::retry_after_failure()
{
    // _reinit_wanted means flash_write() used up its attempts; write_error() is the log's own
    // report. Any other failure is simply retried by a later tick.
    if (!_reinit_wanted && !_flash.write_error()) {
        return;
    }
    // When flash_write() raised the flag it has already recorded the exact place, so the log's
    // position is used only without it.
    if (!_reinit_wanted) {
        _failure = {_flash.current_sector(), _flash.write_offset(), _failure_length};
    }
    const uint32_t now_ms = _services.millis();
    // Returning here keeps a raised _reinit_wanted, so a later failed write can still start the
    // rebuild. The unsigned difference stays right when the millisecond counter wraps.
    if (!flash_erase_ok() || now_ms - _last_reinit_ms <= REINIT_INTERVAL_MS) {
        return;
    }
    _last_reinit_ms = now_ms;
    // Cleared before the rebuild, because a write failing inside it raises the flag again and that
    // must not be lost.
    _reinit_wanted = false;
    // The report names the write that failed, not one inside the rebuild.
    const auto failed = _failure;
    const bool ok = _flash.re_initialise();
    print("Storage: failed at %u:%u for %u - re-init %u\n", unsigned(failed.sector),
          unsigned(failed.offset), unsigned(failed.length), unsigned(ok));
}

bool Storage::healthy()
{
    // Fails once no pass has found the store clean for HEALTHY_MS, whether writes keep failing or
    // new changes keep arriving.
    return _state == STATE_OPEN && _services.millis() - _last_clean_ms < HEALTHY_MS;
}

bool Storage::erase()
{
    Locked lock(_services);
    // Before opening, the mirror holds nothing to clear, and the masks are reset by open_locked()
    // anyway.
    if (_state == STATE_OPEN) {
        memset(_buffer, 0, sizeof(_buffer));
        memset(_dirty_mask, 0, sizeof(_dirty_mask));
        memset(_joined_mask, 0, sizeof(_joined_mask));
    }
    if (_flash.erase_all()) {
        return true;
    }
    if (_state == STATE_OPEN) {
        // Let the zeros supersede the old content line by line instead.
        for (uint16_t line = 0; line < NUM_LINES; line++) {
            // The joined bits were cleared above, so these lines go out one per tick. The caller
            // still gets false, although the zeros are on their way.
            set_bit(_dirty_mask, line);
        }
    }
    return false;
}

bool Storage::get_storage_ptr(void *&ptr, size_t &size)
{
    // Does not open the store by itself. The pointer handed out is the live mirror, so writing
    // through it would bypass the dirty marking.
    if (_state != STATE_OPEN) {
        return false;
    }
    ptr = _buffer;
    size = STORAGE_SIZE;
    return true;
}

// ---------------------------------------------------------------- flash log callbacks

bool Storage::flash_write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t n)
{
    // The log counts sectors from 0; adding FIRST_FLASH_PAGE gives the chip's page.
    const uint32_t addr = _services.flash_getpageaddr(FIRST_FLASH_PAGE + sector) + offset;
    for (uint8_t attempt = 0; attempt < FLASH_ATTEMPTS; attempt++) {
        bool ok;
        {
            Expecting delay(_services, WRITE_EXPECT_MS);
            ok = _services.flash_write(addr, data, n);
        }
        if (ok) {
            return true;
        }
        _services.delay_ms(1);
    }
    // The rebuild is only requested here, since the log is still in the middle of its own write;
    // retry_after_failure() acts on it later.
    _reinit_wanted = true;
    _failure = {sector, offset, n};
    return false;
}

bool Storage::flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t n)
{
    // Flash is read as ordinary memory, so there is no failure to report.
    const uint32_t addr = _services.flash_getpageaddr(FIRST_FLASH_PAGE + sector) + offset;
    memcpy(data, _services.flash_memory(addr), n);
    return true;
}

bool Storage::flash_erase(uint8_t sector)
{
    bool ok = false;
    // Stops at the first success. Each attempt declares its own 1000 ms, which ends before the
    // pause that follows a failure.
    for (uint8_t attempt = 0; attempt < FLASH_ATTEMPTS && !ok; attempt++) {
        {
            Expecting delay(_services, ERASE_EXPECT_MS);
            ok = _services.flash_erasepage(FIRST_FLASH_PAGE + sector);
        }
        if (!ok) {
            _services.delay_ms(1);
        }
    }
    return ok;
}

bool Storage::flash_erase_ok()
{
    // Erasing is refused while soft-armed; retry_after_failure() asks this too before it rebuilds
    // the log.
    return !_services.soft_armed();
}

void Storage::internal_error(uint32_t error_code)
{
    _services.internal_error(error_code);
}

} // namespace ChibiOS

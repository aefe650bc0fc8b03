// ChibiOS::Storage is the board's persistent byte store: a 15360-byte RAM
// mirror of the flash sector log (HK_FlashStorage) kept in flash pages 1
// and 2.
//
// Reads come from RAM. Writes change RAM at once and mark their 8-byte
// lines dirty; the storage thread (_timer_tick, every 1 ms) writes the
// lowest dirty line per call to flash, so flash lags RAM by at most a few
// seconds of changes. The lines one write of up to 64 bytes changed go to
// flash together, as one block of the flash log, so a power cut leaves
// such a write (a parameter's record across two lines, say) wholly old or
// wholly new, never half of each. The store opens (loads from flash, then backs itself up to the
// SD card) on first use from whichever thread comes first.
//
// Locking: one recursive semaphore guards the mirror, the dirty mask and
// the flash log, so a flush, a first open and erase() never interleave and
// a line is never flushed while a writer is half-way through it. Writers
// may wait for one line's flash write (tens of microseconds), or for a
// sector fold (tens of milliseconds, plus an erase that stops every thread
// anyway).
//
// The board services (clock, delays, flash driver, armed flag, console)
// come in through Services so the driver runs the same on the board, in the
// simulator and under test.
#pragma once

#include "hal/Storage.hpp"
#include "storage/HK_FlashStorage.hpp"
#include "storage/HK_StorageBackup.hpp"

#include <cstddef>
#include <cstdint>

namespace ChibiOS {

class Storage : public HK_HAL::Storage, private HK_FlashStorage::Callbacks {
public:
    static_assert(STORAGE_SIZE == HK_FlashStorage::STORAGE_SIZE, "one store size");
    static constexpr uint8_t LINE_SIZE = 8; // bytes per dirty bit
    static constexpr uint16_t NUM_LINES = uint16_t(STORAGE_SIZE / LINE_SIZE);
    static constexpr uint32_t FIRST_FLASH_PAGE = 1; // the log uses pages 1 and 2
    static constexpr uint32_t FLASH_SECTOR_SIZE = 16384;
    static constexpr uint32_t HEALTHY_MS = 2000; // longest time without a clean moment
    static constexpr uint32_t REINIT_INTERVAL_MS = 5000;
    static constexpr uint8_t FLASH_ATTEMPTS = 5;
    static constexpr uint32_t ERROR_BITMASK_RANGE =
        uint32_t(HK_HAL::InternalErrorKind::bitmask_range);

    class Services {
    public:
        virtual uint32_t millis() = 0;
        virtual void delay_ms(uint16_t ms) = 0;
        // Declares (ms > 0) or ends (0) an expected delay of the caller.
        virtual void expect_delay_ms(uint32_t ms) = 0;
        virtual bool soft_armed() = 0;
        // The last reset was a watchdog reset while armed: skip the SD backup.
        virtual bool watchdog_reset_while_armed() = 0;
        virtual uint32_t flash_getpageaddr(uint32_t page) = 0;
        virtual bool flash_write(uint32_t addr, const void *data, uint32_t count) = 0;
        virtual bool flash_erasepage(uint32_t page) = 0;
        // Memory-mapped flash at an absolute address.
        virtual const uint8_t *flash_memory(uint32_t addr) = 0;
        // The storage semaphore (recursive).
        virtual void take() = 0;
        virtual void give() = 0;
        virtual void console(const char *text) = 0;
        virtual void internal_error(uint32_t error_code) = 0;
        // Stops the system; does not return on the board.
        virtual void panic(const char *message) = 0;

    protected:
        ~Services() = default;
    };

    // services and backup (may be nullptr: no SD backup) are borrowed and
    // must outlive the driver.
    Storage(Services &services, HK_StorageBackup *backup);

    // Nothing: the store opens on first use.
    void init() override {}

    // Copies n bytes at offset from the mirror, opening the store first if
    // needed. Ignored (dst untouched) when the range leaves the store. Any
    // thread; takes no lock once open.
    void read_block(void *dst, uint16_t offset, size_t n) override;

    // Copies n bytes into the mirror at offset and marks their lines dirty;
    // nothing when they equal the mirror already. Ignored when the range
    // leaves the store. Any thread; the bytes reach flash within about a
    // millisecond per dirty line.
    void write_block(uint16_t offset, const void *src, size_t n) override;

    // Storage thread, every 1 ms: writes the lowest dirty line to flash,
    // with the lines joined to it by the same write (at most 64 bytes).
    // Re-initialises the flash log after repeated failures while disarmed.
    void _timer_tick() override;

    // True once open while a clean moment was seen within HEALTHY_MS.
    bool healthy() override;

    // Erases the store: the mirror is cleared to zeros and both flash
    // sectors are erased. Blocks for two sector erases (about half a
    // second). False when the flash erase failed; the zeros then reach
    // flash line by line.
    [[nodiscard]] bool erase() override;

    // Once open: the mirror and its size. False before.
    bool get_storage_ptr(void *&ptr, size_t &size) override;

    bool line_dirty(uint16_t line) const;

    // True when no line covering the n bytes at offset is dirty. Any
    // thread; no lock (a stale answer only makes the caller wait a tick).
    bool on_flash(uint16_t offset, size_t n) const override;

    // True while any line of the mirror is dirty. Any thread; reads only.
    bool flush_pending() override;

private:
    // HK_FlashStorage::Callbacks
    bool flash_write(uint8_t sector, uint32_t offset, const uint8_t *data, uint16_t n) override;
    bool flash_read(uint8_t sector, uint32_t offset, uint8_t *data, uint16_t n) override;
    bool flash_erase(uint8_t sector) override;
    bool flash_erase_ok() override;
    void internal_error(uint32_t error_code) override;

    void open_if_needed();
    void open_locked();
    void mark_dirty(uint16_t offset, uint16_t n);
    void retry_after_failure();
    // Bit `line` of a dirty or joined mask.
    static bool bit_set(const uint32_t *mask, uint16_t line);
    static void set_bit(uint32_t *mask, uint16_t line);
    static void clear_bit(uint32_t *mask, uint16_t line);
    void print(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    static constexpr uint8_t STATE_CLOSED = 0;
    static constexpr uint8_t STATE_OPEN = 2; // backed by flash
    static constexpr uint16_t DIRTY_WORDS = NUM_LINES / 32;
    static constexpr uint8_t MAX_RUN_LINES = HK_FlashStorage::MAX_BLOCK_DATA / LINE_SIZE;

    Services &_services;
    HK_StorageBackup *const _backup;
    volatile uint8_t _state = STATE_CLOSED;
    uint8_t _buffer[STORAGE_SIZE] = {};
    uint32_t _dirty_mask[DIRTY_WORDS] = {};
    // Bit n: lines n and n + 1 were changed by one write and go to flash
    // in one block.
    uint32_t _joined_mask[DIRTY_WORDS] = {};
    uint8_t _line_copy[HK_FlashStorage::MAX_BLOCK_DATA] = {};
    uint32_t _last_clean_ms = 0;
    uint32_t _last_reinit_ms = 0;
    bool _reinit_wanted = false; // the flash failed FLASH_ATTEMPTS times in a row
    struct {
        uint8_t sector;
        uint32_t offset;
        uint16_t length;
    } _failure = {};                      // the last failed flash write, for the re-init message
    uint16_t _failure_length = LINE_SIZE; // bytes of the write that failed last
    HK_FlashStorage _flash;
};

} // namespace ChibiOS

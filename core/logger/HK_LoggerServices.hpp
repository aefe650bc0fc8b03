#pragma once
// HK_LoggerServices: everything the logger needs from the rest of the
// system, behind one narrow interface: the clock and the main-loop
// scheduler's figures, threads and locks, the file system (the calls of
// HK_Filesystem the file back end uses), console and ground-station text,
// the parameter enumeration, and the vehicle's mission, rally and fence
// records. The vehicle gives the logger one implementation; tests give a
// fake with a simulated clock and an in-memory card.
//
// File calls follow HK_Filesystem: -1 (or null) and errno on failure.
// Unless said otherwise, calls may come from any thread.

#include "hal/Functor.hpp"
#include "hal/Semaphore.hpp"

#include <cstdint>

class HK_LoggerServices {
public:
    virtual ~HK_LoggerServices() = default;

    // Clock: boot time in µs and ms, the main-loop tick counter, and the
    // main-loop time left in this tick (main thread only).
    virtual uint64_t micros64() = 0;
    virtual uint32_t millis() = 0;
    virtual uint16_t scheduler_ticks() = 0;
    virtual uint32_t time_available_usec() = 0;
    // UTC in µs since 1970 when known; false before the clock is set.
    virtual bool utc_usec(uint64_t &utc_us) = 0;

    // Threads. thread_create starts proc on a new thread at the I/O
    // priority plus priority_offset; false on failure.
    virtual bool in_main_thread() = 0;
    virtual bool thread_create(Functor<void> proc, const char *name, uint32_t stack_bytes,
                               int8_t priority_offset) = 0;
    virtual void sleep_us(uint16_t us) = 0;
    virtual void expect_delay_ms(uint32_t ms) = 0;
    virtual bool system_initialized() = 0;
    // A new recursive lock owned by the caller; start-up only.
    virtual HK_HAL::Semaphore *create_semaphore() = 0;
    // Logs the calling thread's stack use (the I/O thread, every 100 ms).
    virtual void log_stack_info() {}

    // Board and vehicle state.
    virtual bool usb_connected() = 0;
    virtual bool was_watchdog_reset() = 0;
    // True after a watchdog reset that happened while armed.
    virtual bool watchdog_reset_while_armed() = 0;
    // Power status bits now and ORed since start-up (HK_HAL::AnalogIn),
    // and the safety switch state (HK_HAL::Util::safety_state).
    virtual uint16_t power_status_flags() = 0;
    virtual uint16_t accumulated_power_status_flags() = 0;
    virtual uint8_t safety_state() = 0;
    // The servo outputs' pulses as last sent to the board (µs, output 1
    // first) into pulses_us, at most max of them; returns how many outputs
    // the board has (0: none).
    virtual uint8_t output_pulses(uint16_t *pulses_us, uint8_t max)
    {
        (void)pulses_us;
        (void)max;
        return 0;
    }
    // The board's log directory, or null for the default.
    virtual const char *custom_log_directory() { return nullptr; }
    // Runs the estimator once while arming waits for the log to open.
    virtual void ahrs_update() {}

    // Text: the console, and status text to the ground stations
    // (severity as MAV_SEVERITY: 2 critical, 5 notice, 6 info).
    virtual void console(const char *text) = 0;
    virtual void send_text(uint8_t severity, const char *text) = 0;

    // Files, as HK_Filesystem.
    virtual int open(const char *path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int32_t read(int fd, void *buf, uint32_t count) = 0;
    virtual int32_t write(int fd, const void *buf, uint32_t count) = 0;
    virtual int fsync(int fd) = 0;
    virtual int32_t lseek(int fd, int32_t offset, int whence) = 0;
    // Size of the file in bytes, or -1 (errno) when it does not exist.
    virtual int64_t file_size(const char *path) = 0;
    virtual int unlink(const char *path) = 0;
    virtual int mkdir(const char *path) = 0;
    // Directory listing: a handle or null; the next entry's name (valid
    // until the next call) or null at the end; release.
    virtual void *opendir(const char *path) = 0;
    virtual const char *readdir(void *dir) = 0;
    virtual void closedir(void *dir) = 0;
    virtual int64_t disk_free(const char *path) = 0;
    virtual int64_t disk_space(const char *path) = 0;
    virtual bool set_mtime(const char *path, uint32_t mtime_s) = 0;
    // The file's modification time (UTC seconds) in mtime_s; false when
    // the file does not exist.
    virtual bool file_mtime(const char *path, uint32_t &mtime_s) = 0;
    // Text of an errno value.
    virtual const char *strerror(int errnum) = 0;

    // Parameters, in scalar enumeration order. param_first starts over;
    // both fill the current entry and return false past the end.
    struct ParamEntry {
        uint32_t token; // the enumeration's position, for the services
        char name[17];  // full name with forced suffix
        float value;
        float default_value; // NaN when unknown
    };
    virtual bool param_first(ParamEntry &entry) = 0;
    virtual bool param_next(ParamEntry &entry) = 0;
    // End of the stored parameter list and size of the parameter area.
    virtual bool param_space(uint32_t &used, uint32_t &size) = 0;

    // System information for the start of each log.
    virtual bool system_id(char buf[50]) = 0;
    // Name of the RC input protocol, or null for none.
    virtual const char *rc_protocol() = 0;
    // The output driver's banner (at most 50 characters); false for none.
    virtual bool output_banner(char *buf, uint8_t len) = 0;

    // Stored mission items, rally points and fence items. item_count is
    // -1 when the vehicle has no such store; item_record encodes item
    // index as a whole record (CMD, RALY or FNCE) into buf.
    enum class ItemKind : uint8_t { MISSION, RALLY, FENCE };
    virtual int32_t item_count(ItemKind kind) = 0;
    virtual uint16_t item_record(ItemKind kind, uint16_t index, uint8_t *buf, uint16_t buf_len) = 0;
};

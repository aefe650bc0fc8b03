#pragma once
// HK_LoggerBoardServices: the logger's services on the board. The clock,
// threads, locks, watchdog state, power flags and safety switch come from
// hal, the main-loop figures from
// the task scheduler, UTC from the real-time clock, files from HK::FS()
// (the SD card under "/", the system files under "@SYS/" and "@ROMFS/"),
// the parameter list from HK_Param, texts from the console and the
// status-text sink, the mission from HK_Mission (one CMD record per item),
// the rally points from HK_Rally (RALY) and the stored fence from
// HK::fence() (one FNCE record per item). A store the vehicle does not
// have answers item_count -1.
//
// Context: as HK_LoggerServices says for each call.

#include "core/logger/HK_LoggerServices.hpp"

class HK_LoggerBoardServices : public HK_LoggerServices {
public:
    uint64_t micros64() override;
    uint32_t millis() override;
    uint16_t scheduler_ticks() override;
    uint32_t time_available_usec() override;
    bool utc_usec(uint64_t &utc_us) override;

    bool in_main_thread() override;
    bool thread_create(Functor<void> proc, const char *name, uint32_t stack_bytes,
                       int8_t priority_offset) override;
    void sleep_us(uint16_t us) override;
    void expect_delay_ms(uint32_t ms) override;
    bool system_initialized() override;
    HK_HAL::Semaphore *create_semaphore() override;
    void log_stack_info() override;

    bool usb_connected() override;
    bool was_watchdog_reset() override;
    // One AHRS update (with its inertial update), while arming
    // waits for the log.
    void ahrs_update() override;
    bool watchdog_reset_while_armed() override;
    uint16_t power_status_flags() override;
    uint16_t accumulated_power_status_flags() override;
    uint8_t safety_state() override;
    // The sixteen servo outputs from hal.rcout (none without it).
    uint8_t output_pulses(uint16_t *pulses_us, uint8_t max) override;

    void console(const char *text) override;
    void send_text(uint8_t severity, const char *text) override;

    int open(const char *path, int flags) override;
    int close(int fd) override;
    int32_t read(int fd, void *buf, uint32_t count) override;
    int32_t write(int fd, const void *buf, uint32_t count) override;
    int fsync(int fd) override;
    int32_t lseek(int fd, int32_t offset, int whence) override;
    int64_t file_size(const char *path) override;
    bool file_mtime(const char *path, uint32_t &mtime_s) override;
    int unlink(const char *path) override;
    int mkdir(const char *path) override;
    void *opendir(const char *path) override;
    const char *readdir(void *dir) override;
    void closedir(void *dir) override;
    int64_t disk_free(const char *path) override;
    int64_t disk_space(const char *path) override;
    bool set_mtime(const char *path, uint32_t mtime_s) override;
    const char *strerror(int errnum) override;

    bool param_first(ParamEntry &entry) override;
    bool param_next(ParamEntry &entry) override;
    bool param_space(uint32_t &used, uint32_t &size) override;

    bool system_id(char buf[50]) override;
    const char *rc_protocol() override;
    bool output_banner(char *buf, uint8_t len) override;

    int32_t item_count(ItemKind kind) override;
    uint16_t item_record(ItemKind kind, uint16_t index, uint8_t *buf, uint16_t buf_len) override;
};

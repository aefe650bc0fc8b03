#pragma once
// HK_LogSink: what the main-loop services need of the binary logger: the
// log-mask check, the PM (performance) and ERR records, and switching
// writes off while the delay callback runs. The logger installs itself
// with HK::set_log_sink(); until then nothing is logged.
//
// Context: main thread.

#include <cstdint>

// The PM record: message id 179, written as a critical block; 53 bytes with
// the 3-byte record header.
struct __attribute__((packed)) HK_PerfRecord {
    uint8_t head1;
    uint8_t head2;
    uint8_t msgid;
    uint64_t time_us;
    uint16_t loop_rate_hz; // filtered, rounded
    uint16_t num_long_running;
    uint16_t num_loops;
    uint32_t max_time_us;
    uint32_t mem_avail_bytes;
    uint16_t load_permille; // load average x 1000
    uint16_t internal_error_last_line;
    uint32_t internal_errors;
    uint32_t internal_error_count;
    uint32_t spi_count;
    uint32_t i2c_count;
    uint32_t i2c_isr_count;
    uint32_t extra_loop_us;
};
static_assert(sizeof(HK_PerfRecord) == 53, "PM record is 53 bytes with its header");

class HK_LogSink {
public:
    static constexpr uint8_t HEAD_BYTE1 = 0xA3;
    static constexpr uint8_t HEAD_BYTE2 = 0x95;
    static constexpr uint8_t LOG_PERFORMANCE_MSG = 179;
    // ERR record subsystems used here.
    static constexpr uint8_t ERROR_SUBSYSTEM_FLIGHT_MODE = 10;
    static constexpr uint8_t ERROR_SUBSYSTEM_INTERNAL_ERROR = 30;

    // True when the log mask has any bit of mask set and logging runs.
    virtual bool should_log(uint32_t mask) = 0;
    // Writes a record as a critical block (never dropped for space).
    virtual void write_critical_block(const void *record, uint16_t size) = 0;
    // Writes an ERR record.
    virtual void write_error(uint8_t subsystem, uint8_t error_code) = 0;
    // Enables or disables all record writes.
    virtual void set_writes_enabled(bool enabled) = 0;

protected:
    ~HK_LogSink() = default;
};

namespace HK {
// The installed logger, or null.
HK_LogSink *log_sink();
// Installs the logger (borrowed; null removes it). Init only.
void set_log_sink(HK_LogSink *sink);
} // namespace HK

#pragma once
// HK_Logger_Backend: what every log back end shares. Each record the
// front end hands over passes the same checks here (writes enabled, armed
// or disarmed logging allowed, start-up formats out, rate limit) before
// the back end stores it; the back end also drives its start-up writer,
// writes the DSF buffer statistics once a second and rotates the log
// after a disarm when asked to.
//
// Writes come from any thread; the periodic tasks run on the main thread
// and io_timer on the logger's I/O thread.

#include "core/logger/HK_Logger_RateLimiter.hpp"
#include "core/logger/LogStructure.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdarg>
#include <cstdint>

class HK_Logger;
class HK_LoggerLink;
class LoggerMessageWriter_DFLogStart;

class HK_Logger_Backend {
public:
    // front outlives the back end; the writer is owned by the back end.
    HK_Logger_Backend(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    virtual ~HK_Logger_Backend();
    HK_Logger_Backend(const HK_Logger_Backend &) = delete;
    HK_Logger_Backend &operator=(const HK_Logger_Backend &) = delete;

    virtual bool CardInserted() const = 0;
    virtual void EraseAll() = 0;
    virtual void find_last_log() {}
    virtual void get_log_boundaries(uint16_t list_entry, uint32_t &start_page,
                                    uint32_t &end_page) = 0;
    virtual void get_log_info(uint16_t list_entry, uint32_t &size, uint32_t &time_utc) = 0;
    virtual int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                                 uint8_t *data) = 0;
    virtual uint16_t get_num_logs() = 0;
    // True while an EraseAll is still removing logs: the list is in flux.
    virtual bool erase_in_progress() const { return false; }
    virtual uint16_t find_oldest_log() { return 0; }
    virtual bool logging_started() const = 0;
    virtual void Init() = 0;
    // Bytes a normal record may use now.
    virtual uint32_t bufferspace_available() = 0;
    virtual void PrepForArming();
    virtual void stop_logging() = 0;
    virtual void stop_logging_async() { stop_logging(); }
    // For a power-down: writes out what is buffered, then stops, so the
    // log ends on a whole record. Blocks for the writes. Thread context.
    virtual void flush_and_stop() { stop_logging(); }
    void periodic_tasks();
    // Armed, or logging while disarmed is allowed now.
    virtual bool logging_enabled() const;
    virtual bool logging_failed() const = 0;
    virtual void vehicle_was_disarmed();
    virtual void io_timer() {}
    // A REMOTE_LOG_BLOCK_STATUS received on link (the streaming back end
    // acts on it). Main thread.
    virtual void remote_log_block_status_msg(HK_LoggerLink &link, const mavlink_message_t &msg)
    {
        (void)link;
        (void)msg;
    }

    // The write path every record takes; false when refused.
    bool WritePrioritisedBlock(const void *record, uint16_t size, bool critical,
                               bool streaming = false);
    bool WriteBlock(const void *record, uint16_t size)
    {
        return WritePrioritisedBlock(record, size, false);
    }
    bool WriteCriticalBlock(const void *record, uint16_t size)
    {
        return WritePrioritisedBlock(record, size, true);
    }
    // A self-described record of run-time id msg_type.
    bool Write(uint8_t msg_type, va_list ap, bool critical, bool streaming);
    // The FMT and FMTU records of a run-time message.
    bool Write_Emit_FMT(uint8_t msg_type);

    // Start-up writer state.
    LoggerMessageWriter_DFLogStart *startup_writer() const { return _startup_writer; }
    bool logging_while_writing_startup() const { return _writing_startup_messages; }
    bool is_initialised() const { return _initialised; }
    uint8_t index() const { return _index; }
    void set_index(uint8_t i) { _index = i; }

    // Mission, rally and fence changed: rewrite them (only once the
    // start-up writer is done).
    void Write_EntireMission();
    void Write_Rally();
    void Write_Fence();

    // Buffer statistics since the last DSF record.
    struct Stats {
        uint32_t dropped;
        uint16_t blocks;
        uint32_t bytes;
        uint32_t buf_space_min;
        uint32_t buf_space_max;
        uint32_t buf_space_sum;
    };
    const Stats &stats() const { return _stats; }
    uint32_t num_dropped() const { return _dropped; }

protected:
    virtual void periodic_10Hz(uint32_t now_ms) { (void)now_ms; }
    virtual void periodic_1Hz();
    virtual void periodic_fullrate();
    virtual bool WritesOK() const = 0;
    virtual bool StartNewLogOK() const;
    virtual void PrepForArming_start_logging() {}
    virtual void start_new_log() = 0;
    // True when the record may go into the buffer as far as the start-up
    // messages are concerned; otherwise pushes them on and refuses.
    bool WriteBlockCheckStartupMessages();
    void WriteMoreStartupMessages();
    virtual void push_log_blocks() { WriteMoreStartupMessages(); }
    void start_new_log_reset_variables();
    virtual bool _WritePrioritisedBlock(const void *record, uint16_t size, bool critical) = 0;
    bool ShouldLog(bool is_critical);
    // Rate-limit parameter of this back end.
    virtual const float &rate_limit_param() const = 0;
    void create_rate_limiter_if_needed();
    void write_dsf();
    void note_write(uint32_t bytes, uint32_t space_left);

    HK_Logger &_front;
    LoggerMessageWriter_DFLogStart *_startup_writer;
    bool _writing_startup_messages = false;
    bool _initialised = false;
    bool _rotate_pending = false;
    bool _logged_while_armed = false;
    uint32_t _dropped = 0;
    uint32_t _log_bytes = 0;
    Stats _stats = {};
    uint32_t _last_1hz_ms = 0;
    uint32_t _last_10hz_ms = 0;
    uint16_t _cached_oldest_log = 0;
    HK_Logger_RateLimiter *_rate_limiter = nullptr;

private:
    uint8_t _index = 0;
};

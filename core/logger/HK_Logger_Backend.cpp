/*
 * Decides which records a log back end stores and runs its housekeeping. Write() encodes a record
 * and joins the other write calls in WritePrioritisedBlock(), where ShouldLog(), WritesOK() and
 * the rate limiter can each refuse it before the derived class stores it. periodic_tasks() drives
 * the timed work: rotation after a disarm, the buffer statistics, and pushing the start-up writer
 * on. The start-up writer sends its own records through this same path, so a flag marks them while
 * it runs. Starting a log resets the counters, the writer and the front end's note of formats
 * sent, so that each log describes itself.
 */
#include "core/logger/HK_Logger_Backend.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/logger/HK_LogFormat.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/logger/LoggerMessageWriter.hpp"

#include <new>

namespace {
constexpr uint32_t ONE_HZ_MS = 1000;
constexpr uint32_t TEN_HZ_MS = 100;
} // namespace

HK_Logger_Backend::HK_Logger_Backend(HK_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : _front(front), _startup_writer(writer)
{
    if (_startup_writer != nullptr) {
        _startup_writer->set_logger_backend(this);
    }
}

HK_Logger_Backend::~HK_Logger_Backend()
{
    delete _startup_writer;
    delete _rate_limiter;
}

bool HK_Logger_Backend::ShouldLog(bool is_critical)
{
    if (!_front.writes_enabled() || !_initialised) {
        return false;
    }
    HK_LoggerServices &s = _front.services();
    // Until the start-up writer has finished, records from other threads are refused; the main
    // thread passes because its writes also push the writer on.
    if (_startup_writer != nullptr && !_startup_writer->finished() && !s.in_main_thread()) {
        return false;
    }
    if (_front.in_log_transfer_quiet()) {
        return false;
    }
    // After an armed period, with rotation at disarm off, the same log goes on; critical records
    // still enter it after the disarm, even when logging while disarmed is off.
    if (is_critical && _logged_while_armed && _front.params().file_dsrmrot == 0) {
        return true;
    }
    if (_front.vehicle_is_armed()) {
        _logged_while_armed = true;
        return true;
    }
    return _front.log_while_disarmed();
}

bool HK_Logger_Backend::WritePrioritisedBlock(const void *record, uint16_t size, bool critical,
                                              bool streaming)
{
    if (!ShouldLog(critical) || !WritesOK()) {
        return false;
    }
    // Critical records bypass the limiter. The size test makes sure the header is there before the
    // message id is read from its third byte. A record the limiter holds back is not counted as
    // dropped.
    if (!critical && _rate_limiter != nullptr && size >= LOG_HEADER_LEN) {
        HK_LoggerServices &s = _front.services();
        const uint8_t id = static_cast<const uint8_t *>(record)[2];
        if (!_rate_limiter->should_log(id, streaming, static_cast<uint16_t>(s.millis()),
                                       s.scheduler_ticks())) {
            return false;
        }
    }
    return _WritePrioritisedBlock(record, size, critical);
}

bool HK_Logger_Backend::Write(uint8_t msg_type, va_list ap, bool critical, bool streaming)
{
    const HK_Logger::log_write_fmt *f = _front.log_write_fmt_for_msg_type(msg_type);
    if (f == nullptr || f->fmt == nullptr) {
        HK_INTERNAL_ERROR(write_mssfmt);
        return false;
    }
    // Tested before encoding, so a full buffer costs no formatting work; the back end checks the
    // space again when it stores the record.
    if (bufferspace_available() < f->msg_len) {
        return false;
    }
    uint8_t buf[HK_LogFormat::MAX_RECORD_LEN];
    const uint16_t len = HK_LogFormat::encode(buf, sizeof(buf), msg_type, f->fmt, ap);
    if (len == 0) {
        return false;
    }
    return WritePrioritisedBlock(buf, len, critical, streaming);
}

bool HK_Logger_Backend::Write_Emit_FMT(uint8_t msg_type)
{
    const HK_Logger::log_write_fmt *f = _front.log_write_fmt_for_msg_type(msg_type);
    if (f == nullptr) {
        return false;
    }
    uint8_t fmt[LOG_FMT_LEN];
    uint8_t fmtu[LOG_FMTU_LEN];
    _front.fmt_records(*f, fmt, fmtu);
    // The FMT record goes first, and FMTU is not tried when it is refused; false means the message
    // is not fully described yet.
    return WriteCriticalBlock(fmt, sizeof(fmt)) && WriteCriticalBlock(fmtu, sizeof(fmtu));
}

bool HK_Logger_Backend::WriteBlockCheckStartupMessages()
{
    // The writer's own records must pass while it runs, or it would refuse the very formats
    // everyone else is waiting for.
    if (_startup_writer == nullptr || _startup_writer->fmt_done() || _writing_startup_messages) {
        return true;
    }
    // The record at hand is refused even if this push completes the formats; the file back end
    // counts it as dropped.
    if (_startup_writer->finished() || _front.services().in_main_thread()) {
        WriteMoreStartupMessages();
    }
    return false;
}

void HK_Logger_Backend::WriteMoreStartupMessages()
{
    if (_startup_writer == nullptr || _startup_writer->finished()) {
        return;
    }
    // process() comes back through WritePrioritisedBlock(); the flag tells that call that the
    // record is the writer's own and keeps it from starting process() again.
    _writing_startup_messages = true;
    _startup_writer->process();
    _writing_startup_messages = false;
}

void HK_Logger_Backend::start_new_log_reset_variables()
{
    _dropped = 0;
    _log_bytes = 0;
    if (_startup_writer != nullptr) {
        _startup_writer->reset();
    }
    _front.clear_fmt_sent(_index);
}

void HK_Logger_Backend::periodic_tasks()
{
    const uint32_t now_ms = _front.services().millis();
    // The unsigned difference stays right when the millisecond clock wraps: from 4294967000 to 200
    // is 496 ms.
    if (now_ms - _last_1hz_ms > ONE_HZ_MS) {
        _last_1hz_ms = now_ms;
        periodic_1Hz();
    }
    if (now_ms - _last_10hz_ms > TEN_HZ_MS) {
        _last_10hz_ms = now_ms;
        periodic_10Hz(now_ms);
    }
    periodic_fullrate();
}

void HK_Logger_Backend::periodic_1Hz()
{
    // Rotation waits until logging is no longer enabled. If the vehicle arms again first, or logs
    // while disarmed, the request stays pending for PrepForArming().
    if (_rotate_pending && !logging_enabled()) {
        _rotate_pending = false;
        stop_logging_async();
    }
    write_dsf();
}

void HK_Logger_Backend::periodic_fullrate()
{
    push_log_blocks();
}

void HK_Logger_Backend::write_dsf()
{
    const uint32_t avg = _stats.blocks == 0 ? 0 : _stats.buf_space_sum / _stats.blocks;
    uint8_t buf[LOG_DSF_LEN];
    const uint16_t len = HK_LogFormat::pack(
        buf, sizeof(buf), LOG_DSF_MSG, "QIHIIII", _front.services().micros64(), _dropped,
        unsigned(_stats.blocks), _stats.bytes, _stats.buf_space_min, _stats.buf_space_max, avg);
    // Cleared before the DSF record is written, so that record itself counts towards the next
    // period.
    _stats = {};
    (void)WriteBlock(buf, len);
}

void HK_Logger_Backend::note_write(uint32_t bytes, uint32_t space_left)
{
    // The first write of a period seeds the minimum, since no space could fall below the zero left
    // by the reset. Two writes leaving 900 and 700 bytes give minimum 700, maximum 900 and average
    // 800.
    if (_stats.blocks == 0 || space_left < _stats.buf_space_min) {
        _stats.buf_space_min = space_left;
    }
    if (space_left > _stats.buf_space_max) {
        _stats.buf_space_max = space_left;
    }
    _stats.buf_space_sum += space_left;
    _stats.blocks++;
    _stats.bytes += bytes;
    _log_bytes += bytes;
}

void HK_Logger_Backend::create_rate_limiter_if_needed()
{
    // Meant to be called repeatedly, so a limit set while running still takes effect; a failed
    // allocation is tried again on the next call.
    if (_rate_limiter != nullptr) {
        return;
    }
    if (rate_limit_param() > 0.0f || _front.params().darm_ratemax_hz > 0.0f) {
        _rate_limiter = new (std::nothrow)
            HK_Logger_RateLimiter(_front, rate_limit_param(), _front.params().darm_ratemax_hz);
    }
}

bool HK_Logger_Backend::logging_enabled() const
{
    return _front.vehicle_is_armed() || _front.log_while_disarmed();
}

bool HK_Logger_Backend::StartNewLogOK() const
{
    // Not while an erase still removes logs: the new log would take a
    // number the erase is about to remove, or lose its LASTLOG.TXT to it.
    return !_front.in_log_download() && _front.writes_enabled() && !erase_in_progress();
}

void HK_Logger_Backend::vehicle_was_disarmed()
{
    if (_front.params().file_dsrmrot != 0 && _front.params().log_replay == 0) {
        _rotate_pending = true;
    }
}

void HK_Logger_Backend::PrepForArming()
{
    // A rotation still waiting is done now, so the coming flight gets its own log instead of
    // adding to the last one.
    if (_rotate_pending) {
        _rotate_pending = false;
        stop_logging();
    }
    if (!logging_started()) {
        PrepForArming_start_logging();
    }
}

void HK_Logger_Backend::Write_EntireMission()
{
    // The blocks are pushed on at once only when the writer accepts the request; Write_Rally() and
    // Write_Fence() follow the same pattern.
    if (_startup_writer != nullptr && _startup_writer->writeentiremission()) {
        push_log_blocks();
    }
}

void HK_Logger_Backend::Write_Rally()
{
    if (_startup_writer != nullptr && _startup_writer->writeallrallypoints()) {
        push_log_blocks();
    }
}

void HK_Logger_Backend::Write_Fence()
{
    if (_startup_writer != nullptr && _startup_writer->writeallfence()) {
        push_log_blocks();
    }
}

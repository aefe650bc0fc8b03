/*
 * Writes the opening records of a log as state machines that can stop and resume: stage and
 * position live in members, so process() carries on where the last call left off.
 * LoggerMessageWriter_DFLogStart runs the stages and hands system information and the stored lists
 * to its sub-writers. Records built here go through write_critical(), and a position moves on only
 * after the back end accepts the record, so a refused one is built again later. Set the back end
 * and call reset() before the first process(), since reset() also loads the first parameter.
 */
#include "core/logger/LoggerMessageWriter.hpp"

#include "core/common/HK_FWVersion.hpp"
#include "core/logger/HK_LogFormat.hpp"
#include "core/logger/HK_Logger.hpp"
#include "core/logger/HK_Logger_Backend.hpp"

#include <cmath>
#include <cstdio>

namespace {
constexpr uint32_t MIN_LOOP_TIME_REMAINING_US = 50;
// Tested after a record or stage is done, so a call can run past the slice by the length of that
// last step.
constexpr uint32_t SLICE_US = 1000;
constexpr uint16_t ITEM_BUF_LEN = HK_LogFormat::MAX_RECORD_LEN;
} // namespace

// ---- base ----

HK_LoggerServices &LoggerMessageWriter::services() const
{
    return HK::logger()->services();
}

bool LoggerMessageWriter::time_available(uint32_t min_us) const
{
    return services().time_available_usec() > min_us;
}

// The limit itself is still inside the slice: with start_us at 5000, a time of 6000 gives false
// and 6001 gives true.
bool LoggerMessageWriter::out_of_slice(uint64_t start_us) const
{
    return services().micros64() - start_us > SLICE_US;
}

// False covers a missing back end, an empty record and a refusal alike, and callers answer it by
// staying on the same record. A caller that wants to skip an empty record has to test the length
// first, as the item writer does.
bool LoggerMessageWriter::write_critical(const uint8_t *buf, uint16_t len)
{
    return _backend != nullptr && len != 0 && _backend->WriteCriticalBlock(buf, len);
}

// ---- system information ----

void LoggerMessageWriter_WriteSysInfo::reset()
{
    _finished = false;
    _stage = Stage::FIRMWARE_STRING;
}

bool LoggerMessageWriter_WriteSysInfo::write_stage(Stage s)
{
    HK_Logger &logger = *HK::logger();
    HK_LoggerServices &sv = services();
    const HK_FWVersion &v = HK::fwversion();
    uint8_t buf[LOG_VER_LEN];
    char text[64];
    switch (s) {
    case Stage::FIRMWARE_STRING:
        // The inner call fills buf and yields its length before write_critical() runs, so one
        // buffer serves both arguments.
        return write_critical(buf, logger.build_message(buf, v.fw_string));
    case Stage::OS:
        // With both names the text covers middleware and OS, with only the OS name just the OS.
        // Without an OS name the stage counts as done and no record is written. Text beyond 63
        // characters is cut.
        if (v.middleware_name != nullptr && v.os_name != nullptr) {
            snprintf(text, sizeof(text), "%s: %s %s: %s", v.middleware_name, v.middleware_hash_str,
                     v.os_name, v.os_hash_str);
        } else if (v.os_name != nullptr) {
            snprintf(text, sizeof(text), "%s: %s", v.os_name, v.os_hash_str);
        } else {
            return true;
        }
        return write_critical(buf, logger.build_message(buf, text));
    case Stage::VER:
        return write_critical(buf, logger.build_version(buf));
    case Stage::SYSTEM_ID: {
        char id[50];
        if (!sv.system_id(id)) {
            return true;
        }
        return write_critical(buf, logger.build_message(buf, id));
    }
    case Stage::PARAM_SPACE: {
        uint32_t used = 0;
        uint32_t size = 0;
        if (!sv.param_space(used, size)) {
            return true;
        }
        snprintf(text, sizeof(text), "Param space used: %u/%u", unsigned(used), unsigned(size));
        return write_critical(buf, logger.build_message(buf, text));
    }
    case Stage::RC_PROTOCOL: {
        const char *proto = sv.rc_protocol();
        // A null protocol still gives a record, with "None", unlike the optional stages that are
        // skipped.
        snprintf(text, sizeof(text), "RC Protocol: %s", proto != nullptr ? proto : "None");
        return write_critical(buf, logger.build_message(buf, text));
    }
    case Stage::RC_OUTPUT: {
        char banner[51];
        if (!sv.output_banner(banner, sizeof(banner))) {
            return true;
        }
        return write_critical(buf, logger.build_message(buf, banner));
    }
    case Stage::DONE:
        break;
    }
    return true;
}

void LoggerMessageWriter_WriteSysInfo::process()
{
    // There is no time check here: one call runs through every remaining stage unless a write is
    // refused, and then _stage still names the refused record.
    while (_stage != Stage::DONE) {
        if (!write_stage(_stage)) {
            return;
        }
        // The enum order is the writing order, and DONE must stay last with no gaps: RC_OUTPUT is
        // 6, so the next value, 7, ends the loop.
        _stage = static_cast<Stage>(static_cast<uint8_t>(_stage) + 1);
    }
    _finished = true;
}

// ---- mission, rally points and fence ----

void LoggerMessageWriter_WriteItems::reset()
{
    _finished = false;
    _heading_done = false;
    _next_item = 0;
}

void LoggerMessageWriter_WriteItems::process()
{
    // Indexed by the numeric value of _kind, so the texts must stay in the order of the ItemKind
    // values.
    static const char *const HEADINGS[] = {"New mission", "New rally", "New fence"};
    HK_LoggerServices &sv = services();
    const int32_t count = sv.item_count(_kind);
    // The count is read afresh on each call. A negative count finishes without even a heading,
    // while zero writes the heading alone.
    if (count < 0) {
        _finished = true;
        return;
    }
    if (!_heading_done) {
        uint8_t msg[LOG_MSG_LEN];
        if (!write_critical(
                msg, HK::logger()->build_message(msg, HEADINGS[static_cast<uint8_t>(_kind)]))) {
            return;
        }
        _heading_done = true;
    }
    uint8_t buf[ITEM_BUF_LEN];
    while (_next_item < count) {
        if (!time_available(MIN_LOOP_TIME_REMAINING_US)) {
            return;
        }
        const uint16_t len = sv.item_record(_kind, _next_item, buf, sizeof(buf));
        // An item with no record is passed over, whereas a refused one keeps _next_item and is
        // fetched again on the next call.
        if (len != 0 && !write_critical(buf, len)) {
            return;
        }
        _next_item++;
    }
    _finished = true;
}

// ---- the start of a log ----

LoggerMessageWriter_DFLogStart::LoggerMessageWriter_DFLogStart() = default;

// Each sub-writer holds its own back end pointer. Without this forwarding their writes would keep
// failing and the sub-writer stage would never complete.
void LoggerMessageWriter_DFLogStart::set_logger_backend(HK_Logger_Backend *backend)
{
    LoggerMessageWriter::set_logger_backend(backend);
    _sysinfo.set_logger_backend(backend);
    _mission.set_logger_backend(backend);
    _rally.set_logger_backend(backend);
    _fence.set_logger_backend(backend);
}

void LoggerMessageWriter_DFLogStart::reset()
{
    _finished = false;
    _fmt_done = false;
    _params_done = false;
    _stage = Stage::FORMATS;
    _next_format = 0;
    _next_unit = 0;
    _next_mult = 0;
    _next_format_unit = 0;
    _vehicle_done = false;
    _sysinfo.reset();
    _mission.reset();
    _rally.reset();
    _fence.reset();
    _param = {};
    _param.default_value = NAN;
    // Parameters are walked with one entry loaded ahead, so process_parms() starts with the first
    // already in _param. If there is none, that stage completes without a record.
    _param_valid = services().param_first(_param);
}

// next refers to a member, which is how the position outlives the call. When the slice ends on the
// last record the result is still false: with count 3 and next 2, the record is written, next
// becomes 3 and false is returned, then the following call returns true without writing.
template <typename Build>
bool LoggerMessageWriter_DFLogStart::write_each(uint16_t &next, uint16_t count, uint64_t start_us,
                                                Build build)
{
    uint8_t buf[HK_LogFormat::MAX_RECORD_LEN];
    while (next < count) {
        if (!write_critical(buf, build(next, buf))) {
            return false;
        }
        next++;
        if (out_of_slice(start_us)) {
            return false;
        }
    }
    return true;
}

bool LoggerMessageWriter_DFLogStart::process_formats(uint64_t start_us)
{
    const HK_Logger &logger = *HK::logger();
    return write_each(
        _next_format, logger.num_types(), start_us, [&logger](uint16_t i, uint8_t *buf) {
            const LogStructure &s = *logger.structure(static_cast<uint8_t>(i));
            return HK_LogFormat::fmt_record(buf, s.msg_type, s.msg_len, s.name, s.format, s.labels);
        });
}

bool LoggerMessageWriter_DFLogStart::process_parms(uint64_t start_us)
{
    const HK_Logger &logger = *HK::logger();
    uint8_t buf[LOG_PARM_LEN];
    while (_param_valid) {
        if (!write_critical(buf, logger.build_parameter(buf, _param.name, _param.value,
                                                        _param.default_value))) {
            return false;
        }
        // Cleared before the fetch so that the previous parameter's default cannot carry over into
        // the next record.
        _param.default_value = NAN;
        _param_valid = services().param_next(_param);
        if (out_of_slice(start_us)) {
            return false;
        }
    }
    return true;
}

bool LoggerMessageWriter_DFLogStart::process_units(uint64_t start_us)
{
    HK_LoggerServices &sv = services();
    return write_each(
        _next_unit, HK_LogFormat::NUM_UNITS, start_us, [&sv](uint16_t i, uint8_t *buf) {
            // The time is read while building, so a record that was refused gets a later time when
            // it is tried again.
            return HK_LogFormat::unit_record(buf, sv.micros64(), HK_LogFormat::units[i]);
        });
}

bool LoggerMessageWriter_DFLogStart::process_mults(uint64_t start_us)
{
    HK_LoggerServices &sv = services();
    return write_each(
        _next_mult, HK_LogFormat::NUM_MULTS, start_us, [&sv](uint16_t i, uint8_t *buf) {
            return HK_LogFormat::mult_record(buf, sv.micros64(), HK_LogFormat::multipliers[i]);
        });
}

// A second pass over the table that process_formats() walks, with its own index because that one
// already stands at the end.
bool LoggerMessageWriter_DFLogStart::process_format_units(uint64_t start_us)
{
    const HK_Logger &logger = *HK::logger();
    HK_LoggerServices &sv = services();
    return write_each(_next_format_unit, logger.num_types(), start_us,
                      [&logger, &sv](uint16_t i, uint8_t *buf) {
                          const LogStructure &s = *logger.structure(static_cast<uint8_t>(i));
                          return HK_LogFormat::fmtu_record(buf, sv.micros64(), s.msg_type, s.units,
                                                           s.multipliers);
                      });
}

// Runs the sub-writers strictly in turn, and a later one waits until the earlier one has finished.
// Finished ones are passed over, which lets restart_items() rerun a single list.
bool LoggerMessageWriter_DFLogStart::process_subwriters()
{
    LoggerMessageWriter *const subs[] = {&_sysinfo, &_mission, &_rally, &_fence};
    for (LoggerMessageWriter *w : subs) {
        if (!w->finished()) {
            w->process();
            if (!w->finished()) {
                return false;
            }
        }
    }
    return true;
}

bool LoggerMessageWriter_DFLogStart::process_vehicle()
{
    const Functor<void> cb = HK::logger()->vehicle_startup_writer();
    // After restart_items() the stages pass through here again, and the flag keeps the callback
    // from running twice in one log.
    if (!cb || _vehicle_done) {
        return true;
    }
    // The callback returns nothing, so a refused record could not be noticed and retried here.
    // Space is therefore required beforehand: 199 bytes free waits for a later call, 200 goes
    // ahead.
    if (_backend == nullptr || _backend->bufferspace_available() < VEHICLE_WRITER_MIN_SPACE) {
        return false;
    }
    _vehicle_done = true;
    cb();
    return true;
}

void LoggerMessageWriter_DFLogStart::process()
{
    // Formats may start with any time left at all, while later stages need more than 50 µs.
    const uint32_t min_us = _stage == Stage::FORMATS ? 0 : MIN_LOOP_TIME_REMAINING_US;
    if (!time_available(min_us)) {
        return;
    }
    // Taken once and shared by the stages, so the slice bounds the whole call and not each stage.
    const uint64_t start_us = services().micros64();
    for (;;) {
        switch (_stage) {
        case Stage::FORMATS:
            if (!process_formats(start_us)) {
                return;
            }
            _fmt_done = true;
            _stage = Stage::PARMS;
            break;
        case Stage::PARMS:
            if (!process_parms(start_us)) {
                return;
            }
            _params_done = true;
            _stage = Stage::UNITS;
            break;
        case Stage::UNITS:
            if (!process_units(start_us)) {
                return;
            }
            _stage = Stage::MULTIPLIERS;
            break;
        case Stage::MULTIPLIERS:
            if (!process_mults(start_us)) {
                return;
            }
            _stage = Stage::FORMAT_UNITS;
            break;
        case Stage::FORMAT_UNITS:
            if (!process_format_units(start_us)) {
                return;
            }
            _stage = Stage::RUNNING_SUBWRITERS;
            break;
        case Stage::RUNNING_SUBWRITERS:
            if (!process_subwriters()) {
                return;
            }
            _stage = Stage::VEHICLE_MESSAGES;
            break;
        case Stage::VEHICLE_MESSAGES:
            if (!process_vehicle()) {
                return;
            }
            _stage = Stage::DONE;
            break;
        case Stage::DONE:
            // If the slice ends right after the vehicle stage, stage() already gives DONE while
            // finished() stays false until the next call gets here.
            _finished = true;
            return;
        }
        if (out_of_slice(start_us)) {
            return;
        }
    }
}

// Only w is rewound, so the next process() calls write that list, pass over the other sub-writers
// and the vehicle callback, and finish again. True means the rewrite is set up, not that anything
// has been written. Formats and parameters are not repeated, and their done flags stay set.
bool LoggerMessageWriter_DFLogStart::restart_items(LoggerMessageWriter &w)
{
    if (_stage != Stage::DONE) {
        return false;
    }
    w.reset();
    _stage = Stage::RUNNING_SUBWRITERS;
    _finished = false;
    return true;
}

/*
 * Takes log records from the vehicle code and hands each one to the registered backends. Fixed
 * records are packed into a stack buffer and go through write_fixed() and write_to_backends();
 * self-described ones go through WriteV(), which looks up or creates an entry in the _fmts list
 * and makes sure a backend has the FMT before the data. Init() must run first: it creates the
 * configured backends, starts the I/O thread that drives their io_timer(), and then installs the
 * object as log sink. should_log() combines the bitmask, the arming state and the parameters to
 * tell callers whether to write.
 */
#include "core/logger/HK_Logger.hpp"

#include "core/common/HK_FWVersion.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/logger/HK_LoggerSysFiles.hpp"
#include "core/logger/HK_Logger_Backend.hpp"
#include "core/logger/HK_Logger_File.hpp"
#include "core/logger/HK_Logger_MAVLink.hpp"
#include "core/logger/LoggerMessageWriter.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

// Set by the first object constructed and cleared only by that object's destructor.
HK_Logger *HK_Logger::_singleton = nullptr;

// Indices are the stored records' group elements; 10 is no longer used.
const HK_Param::GroupInfo HK_Logger::var_info[HK_Logger::NUM_PARAMS + 1] = {
    {"_BACKEND_TYPE", offsetof(Params, backend_type), {1.0f}, 0, 0, HK_PARAM_INT8},
    {"_FILE_BUFSIZE", offsetof(Params, file_bufsize_kb), {16.0f}, 0, 1, HK_PARAM_INT16},
    {"_DISARMED", offsetof(Params, log_disarmed), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"_REPLAY", offsetof(Params, log_replay), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"_FILE_DSRMROT", offsetof(Params, file_dsrmrot), {0.0f}, 0, 4, HK_PARAM_INT8},
    {"_MAV_BUFSIZE", offsetof(Params, mav_bufsize_kb), {8.0f}, 0, 5, HK_PARAM_INT8},
    {"_FILE_TIMEOUT", offsetof(Params, file_timeout_s), {5.0f}, 0, 6, HK_PARAM_INT16},
    {"_FILE_MB_FREE", offsetof(Params, min_mb_free), {500.0f}, 0, 7, HK_PARAM_INT16},
    {"_FILE_RATEMAX", offsetof(Params, file_ratemax_hz), {0.0f}, 0, 8, HK_PARAM_FLOAT},
    {"_MAV_RATEMAX", offsetof(Params, mav_ratemax_hz), {0.0f}, 0, 9, HK_PARAM_FLOAT},
    {"_DARM_RATEMAX", offsetof(Params, darm_ratemax_hz), {0.0f}, 0, 11, HK_PARAM_FLOAT},
    {"_MAX_FILES", offsetof(Params, max_log_files), {500.0f}, 0, 12, HK_PARAM_INT16},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

namespace {
constexpr uint32_t IO_THREAD_STACK_BYTES = 1580;
constexpr uint32_t IO_PERIOD_US = 1000;
constexpr uint16_t IO_MIN_SLEEP_US = 250;
constexpr uint32_t STACK_INFO_PERIOD_MS = 100;
constexpr uint8_t BOARD_REGISTRY_NUMBER = 0; // the board's registry number is not assigned
// Text formatted into a buffer of this size keeps at most 63 characters and the terminator, while
// a string given straight to Write_Message() can fill all 64 bytes of the field.
constexpr uint8_t MSG_TEXT_LEN = 64;
// Bit of the POWR safety state set while the vehicle is armed.
constexpr uint8_t SAFETY_ARMED_BIT = 1U << 2;
// The position controller works in centimetres; its records are in metres.
constexpr float CM_TO_M = 0.01f;

// Floats travel through the record packer's variable arguments as doubles.
double d(float v)
{
    return static_cast<double>(v);
}
} // namespace

namespace HK {
HK_Logger *logger()
{
    return HK_Logger::get_singleton();
}
} // namespace HK

HK_Logger::HK_Logger(const int32_t &log_bitmask, HK_LoggerServices &services)
    : _log_bitmask(log_bitmask), _services(services)
{
    HK_Param::setup_object_defaults(&_params, var_info);
    // A second object leaves the first one registered and is only marked broken, which makes its
    // Init() return false.
    if (_singleton != nullptr) {
        _services.console("HK_Logger must be singleton\n");
        _broken = true;
        return;
    }
    _singleton = this;
}

// Frees what the logger allocated itself. Backends handed in through add_backend() by others have
// no _owns_backend flag and stay with their owner.
HK_Logger::~HK_Logger()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        if (_owns_backend[i]) {
            delete _backends[i];
        }
    }
    while (_fmts != nullptr) {
        // The link is read before the entry that holds it is deleted.
        log_write_fmt *next = _fmts->next;
        delete _fmts;
        _fmts = next;
    }
    delete _sys_files;
    delete _fmt_sem;
    delete _log_send_sem;
    // Both registrations are withdrawn only if they point to this object, so destroying a rejected
    // second logger does not unregister the first.
    if (_singleton == this) {
        _singleton = nullptr;
    }
    if (HK::log_sink() == this) {
        HK::set_log_sink(nullptr);
    }
}

// Sets up the type table and the semaphore before any backend exists, since backends can look up
// message types through the logger. The structures array is kept by pointer and must outlive the
// logger. A file backend or thread that cannot be created makes Init() fail; a streaming backend
// that cannot be created is only reported.
bool HK_Logger::Init(const LogStructure *structures, uint8_t count)
{
    if (_broken) {
        return false;
    }
    // Older firmware stored the buffer size as a byte.
    (void)_params.file_bufsize_kb._convert_parameter_width(HK_PARAM_INT8, 1.0f, false);
    // After such a reset the logger starts out disarmed again. With log_disarmed at 1,
    // log_while_disarmed() returns true, so should_log() does not wait for a new arming.
    if (_services.watchdog_reset_while_armed()) {
        _services.send_text(6, "Forcing logging for watchdog reset");
        _params.log_disarmed = 1;
    }
    _structures = structures;
    _num_types = count;
    _fmt_sem = _services.create_semaphore();
    _sys_files = new (std::nothrow) HK_LoggerSysFiles(*this, _services);

    // backend_type is a bit mask: 1 selects the file backend, 2 the MAVLink stream and 3 both.
    if ((_params.backend_type & 1) != 0) {
        LoggerMessageWriter_DFLogStart *writer =
            new (std::nothrow) LoggerMessageWriter_DFLogStart();
        if (writer == nullptr) {
            _services.console("Memory allocation failed: message writer\n");
            return false;
        }
        HK_Logger_Backend *b = HK_Logger_File::probe(*this, writer);
        if (b == nullptr) {
            _services.console("Memory allocation failed: logger backend\n");
            return false;
        }
        add_backend(b);
        _owns_backend[_num_backends - 1] = true;
    }
    // A buffer size that yields no blocks leaves the streaming backend out without an error
    // message.
    if ((_params.backend_type & 2) != 0 &&
        HK_Logger_MAVLink::blocks_for_bufsize(_params.mav_bufsize_kb) != 0) {
        LoggerMessageWriter_DFLogStart *writer =
            new (std::nothrow) LoggerMessageWriter_DFLogStart();
        HK_Logger_Backend *b =
            writer == nullptr ? nullptr : HK_Logger_MAVLink::probe(*this, writer);
        if (b == nullptr) {
            _services.console("Memory allocation failed: streaming logger\n");
        } else if (add_backend(b)) {
            // add_backend() has just raised the count, so the new backend's slot is the last one.
            _owns_backend[_num_backends - 1] = true;
        } else {
            // A refused backend is in no slot and the destructor would not find it, so it is
            // deleted here.
            delete b;
        }
    }
    // This also initialises backends that were added with add_backend() before Init().
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->Init();
    }
    // The thread starts only after every backend is initialised, because its first iteration
    // already calls their io_timer().
    if (!_services.thread_create(Functor<void>::bind<HK_Logger, &HK_Logger::io_thread>(this),
                                 "log_io", IO_THREAD_STACK_BYTES, 1)) {
        _services.console("Failed to start Logger IO thread\n");
        return false;
    }
    _log_send_sem = _services.create_semaphore();
    // Writing is enabled and the sink installed last, so an Init() that failed earlier leaves no
    // log sink behind.
    _writes_enabled = true;
    HK::set_log_sink(this);
    return true;
}

// Puts a backend in the next free slot. Its index equals the slot number, which is also its bit
// number in sent_mask; WriteV() and clear_fmt_sent() depend on the two agreeing. On false nothing
// is stored and the caller keeps the backend.
bool HK_Logger::add_backend(HK_Logger_Backend *backend)
{
    if (_num_backends >= MAX_BACKENDS) {
        _services.console("Too many backends\n");
        return false;
    }
    backend->set_index(_num_backends);
    _backends[_num_backends++] = backend;
    return true;
}

void HK_Logger::remote_log_block_status_msg(HK_LoggerLink &link, const mavlink_message_t &msg)
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->remote_log_block_status_msg(link, msg);
    }
}

// Searches the fixed table given to Init() only; types created at run time are found by
// log_write_fmt_for_msg_type(). Returns nullptr for an unknown id.
const LogStructure *HK_Logger::structure_for_msg_type(uint8_t id) const
{
    for (uint8_t i = 0; i < _num_types; i++) {
        if (_structures[i].msg_type == id) {
            return &_structures[i];
        }
    }
    return nullptr;
}

// ---- raw writes ----

bool HK_Logger::write_to_backends(const void *record, uint16_t size, bool critical)
{
    // Having nowhere to write is a failure, unlike the deliberate drop during a pause below, which
    // counts as success so that callers do not retry.
    if (_num_backends == 0) {
        return false;
    }
    if (_log_pause && !critical) {
        return true; // dropped on purpose while paused
    }
    bool ok = true;
    for (uint8_t i = 0; i < _num_backends; i++) {
        // The call stands to the left of && so that one backend's refusal does not keep the record
        // from the others. The result is true only if all of them accepted it.
        ok = _backends[i]->WritePrioritisedBlock(record, size, critical) && ok;
    }
    return ok;
}

bool HK_Logger::WriteBlock(const void *record, uint16_t size)
{
    return write_to_backends(record, size, false);
}

bool HK_Logger::WriteCriticalBlock(const void *record, uint16_t size)
{
    return write_to_backends(record, size, true);
}

// Reports the result of backend 0 alone. The other backends get the record too, but their failures
// are ignored.
bool HK_Logger::WriteBlock_first_succeed(const void *record, uint16_t size)
{
    if (_num_backends == 0) {
        return false;
    }
    if (_log_pause) {
        return true;
    }
    const bool first = _backends[0]->WriteBlock(record, size);
    for (uint8_t i = 1; i < _num_backends; i++) {
        (void)_backends[i]->WriteBlock(record, size);
    }
    return first;
}

bool HK_Logger::WriteReplayBlock(uint8_t msg_id, const void *payload, uint16_t size)
{
    // With replay logging off the record is skipped and reported as written, so callers need no
    // check of their own.
    if (_params.log_replay == 0) {
        return true;
    }
    uint8_t buf[HK_LogFormat::MAX_RECORD_LEN];
    // The payload may be at most 255 - 3 = 252 bytes, which keeps the complete record within
    // MAX_RECORD_LEN.
    if (size > sizeof(buf) - LOG_HEADER_LEN) {
        return false;
    }
    buf[0] = HEAD_BYTE1;
    buf[1] = HEAD_BYTE2;
    buf[2] = msg_id;
    memcpy(&buf[LOG_HEADER_LEN], payload, size);
    // Sent as critical so that a log pause does not drop it and leave a gap in the replay data.
    return WriteCriticalBlock(buf, static_cast<uint16_t>(size + LOG_HEADER_LEN));
}

// ---- self-described writes ----

void HK_Logger::Write(const char *name, const char *labels, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteV(name, labels, nullptr, nullptr, fmt, ap, false, false);
    va_end(ap);
}

void HK_Logger::Write(const char *name, const char *labels, const char *units, const char *mults,
                      const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteV(name, labels, units, mults, fmt, ap, false, false);
    va_end(ap);
}

void HK_Logger::WriteStreaming(const char *name, const char *labels, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteV(name, labels, nullptr, nullptr, fmt, ap, false, true);
    va_end(ap);
}

void HK_Logger::WriteStreaming(const char *name, const char *labels, const char *units,
                               const char *mults, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteV(name, labels, units, mults, fmt, ap, false, true);
    va_end(ap);
}

void HK_Logger::WriteCritical(const char *name, const char *labels, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    WriteV(name, labels, nullptr, nullptr, fmt, ap, true, false);
    va_end(ap);
}

// Common path of the Write variants. The entry for the name is found or created once, then each
// backend receives the FMT if it lacks it, followed by the record. The caller starts and ends ap.
void HK_Logger::WriteV(const char *name, const char *labels, const char *units, const char *mults,
                       const char *fmt, va_list ap, bool critical, bool streaming)
{
    log_write_fmt *f = msg_fmt_for_name(name, labels, units, mults, fmt);
    // No entry means that the format is invalid, that no message id is free or that memory ran
    // out.
    if (f == nullptr) {
        HK_INTERNAL_ERROR(mapfailure);
        return;
    }
    for (uint8_t i = 0; i < _num_backends; i++) {
        const uint8_t bit = static_cast<uint8_t>(1U << i);
        if ((f->sent_mask & bit) == 0) {
            // A record cannot be decoded without its FMT, so a backend that refuses the FMT is
            // passed over for this record. Its bit stays clear and the next write tries again.
            if (!_backends[i]->Write_Emit_FMT(f->msg_type)) {
                continue;
            }
            f->sent_mask |= bit;
        }
        // Reading the arguments uses up a va_list, so each backend gets a fresh copy.
        va_list copy;
        va_copy(copy, ap);
        (void)_backends[i]->Write(f->msg_type, copy, critical, streaming);
        va_end(copy);
    }
}

// Checks both the fixed table and the run-time list, so a new id collides with neither.
bool HK_Logger::msg_type_in_use(uint8_t id) const
{
    if (structure_for_msg_type(id) != nullptr) {
        return true;
    }
    for (const log_write_fmt *f = _fmts; f != nullptr; f = f->next) {
        if (f->msg_type == id) {
            return true;
        }
    }
    return false;
}

// Hands out ids downwards from FIRST_DYNAMIC_ID to 1; 0 is never given. The signed 16-bit type
// holds every byte value and also -1 for "none left".
int16_t HK_Logger::find_free_msg_type() const
{
    for (int16_t id = FIRST_DYNAMIC_ID; id > 0; id--) {
        if (!msg_type_in_use(static_cast<uint8_t>(id))) {
            return id;
        }
    }
    return -1;
}

// Finds the entry for a message name or appends one. Names are compared by address, not by text,
// and the entry keeps all five pointers, so callers must pass the same long-lived strings on every
// call. Once an entry exists, the other strings of later calls are ignored. Entries are freed only
// by the destructor, so the result stays valid after the semaphore is given back.
HK_Logger::log_write_fmt *HK_Logger::msg_fmt_for_name(const char *name, const char *labels,
                                                      const char *units, const char *mults,
                                                      const char *fmt)
{
    // Search and insertion form one step under the semaphore; otherwise two threads could add the
    // same name twice or take the same id. Before Init() there is no semaphore and the list is
    // used without it.
    if (_fmt_sem != nullptr) {
        _fmt_sem->take_blocking();
    }
    log_write_fmt *found = nullptr;
    log_write_fmt *tail = nullptr;
    for (log_write_fmt *f = _fmts; f != nullptr; f = f->next) {
        if (f->name == name) {
            found = f;
            break;
        }
        tail = f;
    }
    if (found == nullptr) {
        const uint16_t len = HK_LogFormat::record_length(fmt);
        const int16_t id = find_free_msg_type();
        // A failed attempt leaves no trace in the list, so the next call with this name tries
        // again. A nonzero len is at most 255, so the cast to a byte below loses nothing.
        if (len != 0 && id > 0) {
            found = new (std::nothrow) log_write_fmt{nullptr,
                                                     static_cast<uint8_t>(id),
                                                     static_cast<uint8_t>(len),
                                                     0,
                                                     name,
                                                     fmt,
                                                     labels,
                                                     units,
                                                     mults};
            // The entry is already filled in when it is linked. It goes to the tail, or becomes
            // the head if the list was empty.
            if (found != nullptr) {
                (tail == nullptr ? _fmts : tail->next) = found;
            }
        }
    }
    if (_fmt_sem != nullptr) {
        _fmt_sem->give();
    }
    return found;
}

const HK_Logger::log_write_fmt *HK_Logger::log_write_fmt_for_msg_type(uint8_t id) const
{
    for (const log_write_fmt *f = _fmts; f != nullptr; f = f->next) {
        if (f->msg_type == id) {
            return f;
        }
    }
    return nullptr;
}

// Makes WriteV() send every FMT to this backend again before its next record of that type. For
// backend 1 the bit is 2, so a mask of 3 becomes 1 and backend 0 is not affected.
void HK_Logger::clear_fmt_sent(uint8_t backend_index)
{
    const uint8_t bit = static_cast<uint8_t>(1U << backend_index);
    for (log_write_fmt *f = _fmts; f != nullptr; f = f->next) {
        f->sent_mask = static_cast<uint8_t>(f->sent_mask & ~bit);
    }
}

// Fills both description records of a run-time type: fmt_buf needs LOG_FMT_LEN bytes and fmtu_buf
// LOG_FMTU_LEN. The returned length is that of the FMT record only.
uint8_t HK_Logger::fmt_records(const log_write_fmt &f, uint8_t *fmt_buf, uint8_t *fmtu_buf) const
{
    HK_LogFormat::fmt_record(fmt_buf, f.msg_type, f.msg_len, f.name, f.fmt, f.labels);
    char units[17];
    char mults[17];
    // At most 16, because an entry is created only for a format that record_length() accepted; the
    // 17-byte arrays therefore have room for the terminator.
    const size_t n = strlen(f.fmt);
    // Without units or multipliers from the caller, each field gets '?', which the tables list as
    // "UNKNOWN" and factor 1.
    memset(units, '?', n);
    memset(mults, '?', n);
    units[n] = mults[n] = '\0';
    if (f.units != nullptr) {
        snprintf(units, sizeof(units), "%s", f.units);
    }
    if (f.mults != nullptr) {
        snprintf(mults, sizeof(mults), "%s", f.mults);
    } else if (f.labels != nullptr && strncmp(f.labels, "TimeUS,", 7) == 0) {
        // A leading TimeUS field is in microseconds, hence seconds with factor 1e-6. Labels
        // "TimeUS,Alt" with format "Qf" and no units give "s?" and "F?". This applies only when no
        // multipliers were passed, and it also replaces a first unit that was.
        units[0] = 's';
        mults[0] = 'F';
    }
    HK_LogFormat::fmtu_record(fmtu_buf, _services.micros64(), f.msg_type, units, mults);
    return LOG_FMT_LEN;
}

// ---- fixed records ----

uint8_t HK_Logger::build_parameter(uint8_t *buf, const char *name, float value,
                                   float default_value) const
{
    return static_cast<uint8_t>(
        HK_LogFormat::pack(buf, LOG_PARM_LEN, LOG_PARAMETER_MSG, "QNff", _services.micros64(), name,
                           static_cast<double>(value), static_cast<double>(default_value)));
}

uint8_t HK_Logger::build_message(uint8_t *buf, const char *text) const
{
    return static_cast<uint8_t>(
        HK_LogFormat::pack(buf, LOG_MSG_LEN, LOG_MESSAGE_MSG, "QZ", _services.micros64(), text));
}

uint8_t HK_Logger::build_version(uint8_t *buf) const
{
    const HK_FWVersion &v = HK::fwversion();
    char text[MSG_TEXT_LEN];
    // A null version string is replaced by an empty one, because "%s" must not be given a null
    // pointer. Longer text is cut to 63 characters.
    snprintf(text, sizeof(text), "%s", v.fw_string != nullptr ? v.fw_string : "");
    return static_cast<uint8_t>(
        HK_LogFormat::pack(buf, LOG_VER_LEN, LOG_VER_MSG, "QBHBBBBIZHB", _services.micros64(),
                           unsigned(v.board_type), unsigned(v.board_subtype), unsigned(v.major),
                           unsigned(v.minor), unsigned(v.patch), unsigned(v.fw_type), v.fw_hash,
                           text, unsigned(BOARD_REGISTRY_NUMBER), unsigned(v.vehicle_type)));
}

// Builds one piece of a file's content. The data may contain zero bytes, at which copy_text()
// would stop, so it is copied with memcpy(). The layout is the name at 3, the offset at 19, the
// length at 23 and 64 data bytes from 24, 88 bytes in all. len should be at most 64.
uint8_t HK_Logger::build_file(uint8_t *buf, const char *short_name, uint32_t offset,
                              const uint8_t *data, uint8_t len)
{
    buf[0] = HEAD_BYTE1;
    buf[1] = HEAD_BYTE2;
    buf[2] = LOG_FILE_MSG;
    HK_LogFormat::copy_text(&buf[3], short_name, 16);
    for (uint8_t i = 0; i < 4; i++) {
        buf[19 + i] = static_cast<uint8_t>(offset >> (8U * i));
    }
    buf[23] = len;
    // Clears the whole field first, so a short last piece is followed by zeros and not by old
    // stack contents.
    memset(&buf[24], 0, 64);
    memcpy(&buf[24], data, len > 64 ? 64 : len);
    return LOG_FILE_LEN;
}

void HK_Logger::write_fixed(uint8_t *buf, uint8_t len, bool critical)
{
    // A length of 0 means that pack() refused the record, and buf then holds nothing worth
    // writing. The backends' result is dropped, so callers of the fixed writers never learn of a
    // failure.
    if (len != 0) {
        (void)write_to_backends(buf, len, critical);
    }
}

void HK_Logger::Write_Message(const char *text)
{
    uint8_t buf[LOG_MSG_LEN];
    // Written as critical, as are parameters, modes, events, errors and rally points, so a log
    // pause does not suppress it.
    write_fixed(buf, build_message(buf, text), true);
}

void HK_Logger::Write_MessageF(const char *fmt, ...)
{
    char text[MSG_TEXT_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    Write_Message(text);
}

void HK_Logger::Write_Parameter(const char *name, float value, float default_value)
{
    uint8_t buf[LOG_PARM_LEN];
    write_fixed(buf, build_parameter(buf, name, value, default_value), true);
}

// The mode is stored twice, once under the mode letter 'M' and once as the plain number 'B'.
void HK_Logger::Write_Mode(uint8_t mode, uint8_t reason)
{
    uint8_t buf[LOG_MODE_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(buf, sizeof(buf), LOG_MODE_MSG, "QMBB",
                                                        _services.micros64(), unsigned(mode),
                                                        unsigned(mode), unsigned(reason))),
                true);
}

void HK_Logger::Write_Event(LogEvent id)
{
    uint8_t buf[LOG_EV_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(buf, sizeof(buf), LOG_EVENT_MSG, "QB",
                                                        _services.micros64(), unsigned(id))),
                true);
}

void HK_Logger::Write_Error(LogErrorSubsystem subsystem, LogErrorCode code)
{
    uint8_t buf[LOG_ERR_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(buf, sizeof(buf), LOG_ERROR_MSG, "QBB",
                                                        _services.micros64(), unsigned(subsystem),
                                                        unsigned(code))),
                true);
}

// One layout serves several PID records and msg_type selects which one is written. The format
// needs 3 + 8 + 10 * 4 + 1 = 52 bytes; if LOG_PID_LEN were smaller, pack() would return 0 and
// nothing would be logged.
void HK_Logger::Write_PID(uint8_t msg_type, const HK_PIDInfo &info)
{
    uint8_t buf[LOG_PID_LEN];
    write_fixed(
        buf,
        static_cast<uint8_t>(HK_LogFormat::pack(
            buf, sizeof(buf), msg_type, "QffffffffffB", _services.micros64(), d(info.target),
            d(info.actual), d(info.error), d(info.P), d(info.I), d(info.D), d(info.FF), d(info.DFF),
            d(info.Dmod), d(info.slew_rate), unsigned(info.flags()))),
        false);
}

void HK_Logger::Write_Power()
{
    uint8_t safety = _services.safety_state();
    // The logger adds its own arming state to the services' value: 0x01 becomes 0x05 while armed.
    if (_armed) {
        safety |= SAFETY_ARMED_BIT;
    }
    uint8_t buf[LOG_POWR_LEN];
    // Both float fields are written as NaN, which a reader cannot mistake for a measured zero.
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(
                    buf, sizeof(buf), LOG_POWR_MSG, "QffHHB", _services.micros64(), d(quiet_nanf()),
                    d(quiet_nanf()), unsigned(_services.power_status_flags()),
                    unsigned(_services.accumulated_power_status_flags()), unsigned(safety))),
                false);
}

void HK_Logger::Write_RCOUT()
{
    // Starts at zero so that channels output_pulses() does not fill are logged as 0. With 8
    // outputs, the fields for p[8] to p[13] are 0.
    uint16_t p[18] = {};
    const uint8_t n = _services.output_pulses(p, 18);
    if (n == 0) {
        return;
    }
    // The time is read once, so that both records of one sample carry the same stamp and can be
    // joined again.
    const uint64_t now_us = _services.micros64();
    uint8_t buf[LOG_RCOUT_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(
                    buf, sizeof(buf), LOG_RCOUT_MSG, "QHHHHHHHHHHHHHH", now_us, unsigned(p[0]),
                    unsigned(p[1]), unsigned(p[2]), unsigned(p[3]), unsigned(p[4]), unsigned(p[5]),
                    unsigned(p[6]), unsigned(p[7]), unsigned(p[8]), unsigned(p[9]), unsigned(p[10]),
                    unsigned(p[11]), unsigned(p[12]), unsigned(p[13]))),
                false);
    // The first record holds 14 channels. The second, for channels 15 to 18, is written only if
    // there are more than 14.
    if (n > 14) {
        uint8_t buf2[LOG_RCOUT2_LEN];
        write_fixed(buf2,
                    static_cast<uint8_t>(HK_LogFormat::pack(
                        buf2, sizeof(buf2), LOG_RCOUT2_MSG, "QHHHH", now_us, unsigned(p[14]),
                        unsigned(p[15]), unsigned(p[16]), unsigned(p[17]))),
                    false);
    }
}

// Logs a received command with its result. x and y stay 32-bit integers because a float would lose
// their low digits: 473977418 would be rounded to a multiple of 32.
void HK_Logger::Write_Command(const mavlink_command_int_t &packet, uint8_t source_system,
                              uint8_t source_component, MAV_RESULT result, bool was_command_long)
{
    uint8_t buf[LOG_MAVC_LEN];
    write_fixed(
        buf,
        static_cast<uint8_t>(HK_LogFormat::pack(
            buf, sizeof(buf), LOG_MAVLINK_COMMAND_MSG, "QBBBBBHffffiifBB", _services.micros64(),
            unsigned(packet.target_system), unsigned(packet.target_component),
            unsigned(source_system), unsigned(source_component), unsigned(packet.frame),
            unsigned(packet.command), d(packet.param1), d(packet.param2), d(packet.param3),
            d(packet.param4), packet.x, packet.y, d(packet.z), unsigned(result),
            unsigned(was_command_long ? 1U : 0U))),
        false);
}

// Takes the time as an argument and uses no logger state in its body. A buffer that is too short
// gives 0, which write_fixed() turns into no write.
uint16_t HK_Logger::pack_mission_cmd(uint8_t *buf, uint16_t buf_len, uint64_t time_us,
                                     uint16_t mission_length,
                                     const mavlink_mission_item_int_t &item)
{
    if (buf_len < LOG_CMD_LEN) {
        return 0;
    }
    // The arguments must follow the format letter by letter; a changed order or width shifts every
    // later field without a compile error.
    return uint16_t(HK_LogFormat::pack(
        buf, buf_len, LOG_CMD_MSG, "QHHHffffLLfB", time_us, unsigned(mission_length),
        unsigned(item.seq), unsigned(item.command), d(item.param1), d(item.param2), d(item.param3),
        d(item.param4), item.x, item.y, d(item.z), unsigned(item.frame)));
}

void HK_Logger::Write_Mission_Cmd(uint16_t mission_length, const mavlink_mission_item_int_t &item)
{
    uint8_t buf[LOG_CMD_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(
                    pack_mission_cmd(buf, sizeof(buf), _services.micros64(), mission_length, item)),
                false);
}

void HK_Logger::Write_Radio(const mavlink_radio_t &packet)
{
    uint8_t buf[LOG_RAD_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(
                    buf, sizeof(buf), LOG_RADIO_MSG, "QBBBBBHH", _services.micros64(),
                    unsigned(packet.rssi), unsigned(packet.remrssi), unsigned(packet.txbuf),
                    unsigned(packet.noise), unsigned(packet.remnoise), unsigned(packet.rxerrors),
                    unsigned(packet.fixed))),
                false);
}

// Splits 16 input channels over two records with one shared time stamp: v[0] to v[13] in the
// first, v[14] and v[15] with the override mask and the flags in the second. Both are written on
// every call, so v must always have 16 readable elements.
void HK_Logger::Write_RCIN(const uint16_t v[16], uint16_t override_mask, uint8_t flags)
{
    const uint64_t now_us = _services.micros64();
    uint8_t buf[LOG_RCIN_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(
                    buf, sizeof(buf), LOG_RCIN_MSG, "QHHHHHHHHHHHHHH", now_us, unsigned(v[0]),
                    unsigned(v[1]), unsigned(v[2]), unsigned(v[3]), unsigned(v[4]), unsigned(v[5]),
                    unsigned(v[6]), unsigned(v[7]), unsigned(v[8]), unsigned(v[9]), unsigned(v[10]),
                    unsigned(v[11]), unsigned(v[12]), unsigned(v[13]))),
                false);
    uint8_t buf2[LOG_RCI2_LEN];
    write_fixed(buf2,
                static_cast<uint8_t>(HK_LogFormat::pack(buf2, sizeof(buf2), LOG_RCIN2_MSG, "QHHHB",
                                                        now_us, unsigned(v[14]), unsigned(v[15]),
                                                        unsigned(override_mask), unsigned(flags))),
                false);
}

void HK_Logger::Write_RSSI(float rssi, float link_quality)
{
    uint8_t buf[LOG_RSSI_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(buf, sizeof(buf), LOG_RSSI_MSG, "Qff",
                                                        _services.micros64(), double(rssi),
                                                        double(link_quality))),
                false);
}

// Uses the caller's time stamp instead of reading the clock, unlike most of the writers here.
void HK_Logger::Write_ServoStatus(uint64_t time_us, uint8_t id, float position, float force,
                                  float speed, uint8_t power_pct, float position_cmd, float voltage,
                                  float current, float motor_temp, float pcb_temp, uint8_t error)
{
    uint8_t buf[LOG_CSRV_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(
                    buf, sizeof(buf), LOG_CSRV_MSG, "QBfffBfffffB", time_us, unsigned(id),
                    d(position), d(force), d(speed), unsigned(power_pct), d(position_cmd),
                    d(voltage), d(current), d(motor_temp), d(pcb_temp), unsigned(error))),
                false);
}

void HK_Logger::Write_SRTL(bool active, uint16_t num_points, uint16_t max_points, uint8_t action,
                           const Vector3<float> &point)
{
    uint8_t buf[LOG_SRTL_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(HK_LogFormat::pack(
                    buf, sizeof(buf), LOG_SRTL_MSG, "QBHHBfff", _services.micros64(),
                    unsigned(active ? 1U : 0U), unsigned(num_points), unsigned(max_points),
                    unsigned(action), d(point.x), d(point.y), d(point.z))),
                false);
}

// Shared by the position controller records, whose layout is the time and eight floats, so
// msg_type must name a type of that shape. Positions, speeds and accelerations are all scaled: 250
// is logged as 2.5.
void HK_Logger::write_psc(uint8_t msg_type, float pos_target, float pos, float vel_desired,
                          float vel_target, float vel, float accel_desired, float accel_target,
                          float accel)
{
    uint8_t buf[LOG_PSC_LEN];
    write_fixed(
        buf,
        static_cast<uint8_t>(HK_LogFormat::pack(
            buf, sizeof(buf), msg_type, "Qffffffff", _services.micros64(), d(pos_target * CM_TO_M),
            d(pos * CM_TO_M), d(vel_desired * CM_TO_M), d(vel_target * CM_TO_M), d(vel * CM_TO_M),
            d(accel_desired * CM_TO_M), d(accel_target * CM_TO_M), d(accel * CM_TO_M))),
        false);
}

void HK_Logger::Write_PSCN(float pos_target, float pos, float vel_desired, float vel_target,
                           float vel, float accel_desired, float accel_target, float accel)
{
    write_psc(LOG_PSCN_MSG, pos_target, pos, vel_desired, vel_target, vel, accel_desired,
              accel_target, accel);
}

void HK_Logger::Write_PSCE(float pos_target, float pos, float vel_desired, float vel_target,
                           float vel, float accel_desired, float accel_target, float accel)
{
    write_psc(LOG_PSCE_MSG, pos_target, pos, vel_desired, vel_target, vel, accel_desired,
              accel_target, accel);
}

// Entry for callers that have only plain byte codes; they are cast to the enums and take the same
// critical path as Write_Error().
void HK_Logger::write_error(uint8_t subsystem, uint8_t error_code)
{
    Write_Error(static_cast<LogErrorSubsystem>(subsystem), static_cast<LogErrorCode>(error_code));
}

// Each backend is asked to write the mission itself, so every log gets its own complete copy.
void HK_Logger::Write_EntireMission()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->Write_EntireMission();
    }
}

void HK_Logger::Write_Rally()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->Write_Rally();
    }
}

uint16_t HK_Logger::pack_rally_point(uint8_t *buf, uint16_t buf_len, uint8_t total, uint8_t seq,
                                     int32_t lat, int32_t lng, int16_t alt_m, uint8_t flags)
{
    if (buf_len < LOG_RALLY_LEN) {
        return 0;
    }
    // Gets the clock from the registered logger instead of an object of its own; without a logger
    // the time stamp is 0.
    const HK_Logger *logger = get_singleton();
    const uint64_t now_us = logger != nullptr ? logger->_services.micros64() : 0;
    // encode() reads an 'L' field as uint32_t. The casts keep the bits, so negative latitudes and
    // longitudes come out unchanged when read as signed.
    return uint16_t(HK_LogFormat::pack(buf, LOG_RALLY_LEN, LOG_RALLY_MSG, "QBBLLhB", now_us,
                                       unsigned(total), unsigned(seq), uint32_t(lat), uint32_t(lng),
                                       int(alt_m), unsigned(flags)));
}

void HK_Logger::Write_RallyPoint(uint8_t total, uint8_t seq, int32_t lat, int32_t lng,
                                 int16_t alt_m, uint8_t flags)
{
    uint8_t buf[LOG_RALLY_LEN];
    write_fixed(buf,
                static_cast<uint8_t>(
                    pack_rally_point(buf, sizeof(buf), total, seq, lat, lng, alt_m, flags)),
                true);
}

void HK_Logger::Write_Fence()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->Write_Fence();
    }
}

// ---- decisions and state ----

bool HK_Logger::should_log(uint32_t mask)
{
    // One shared bit is enough: with a bitmask of 6, mask 2 passes and mask 1 does not. A mask of
    // 0 never passes.
    if ((mask & static_cast<uint32_t>(_log_bitmask)) == 0) {
        return false;
    }
    if (!_armed && !log_while_disarmed()) {
        return false;
    }
    // Nothing is logged during a log download, even while armed.
    return !in_log_download() && _num_backends != 0;
}

// Values 1 and 3 allow logging whenever disarmed, and 2 allows it unless USB is connected. Any
// other value, including the default 0, allows it only in the time window after a disarming or a
// failed arming.
bool HK_Logger::log_while_disarmed() const
{
    switch (_params.log_disarmed) {
    case 1:
    case 3:
        return true;
    case 2:
        return !_services.usb_connected();
    default:
        return in_log_persistance();
    }
}

bool HK_Logger::in_log_persistance() const
{
    const uint32_t window_ms = _long_persist ? LONG_PERSIST_WINDOW_MS : PERSIST_WINDOW_MS;
    const uint32_t now_ms = _services.millis();
    // The _arm_changed flag keeps the time since start from counting as a recent disarming. The
    // unsigned difference stays right when the millisecond counter wraps: from 0xFFFFFFF0 to 0x10
    // is 32 ms.
    if (!_armed && _arm_changed && now_ms - _arm_change_ms < window_ms) {
        return true;
    }
    // A failed arming opens a window of the same length, so the records that explain it are kept.
    return _arming_failed && now_ms - _arming_failure_ms < window_ms;
}

bool HK_Logger::logging_enabled() const
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        if (_backends[i]->logging_enabled()) {
            return true;
        }
    }
    return false;
}

// One failing backend is enough to report failure, and so is having no backend, whereas
// logging_enabled() and logging_started() are true as soon as one backend says so.
bool HK_Logger::logging_failed() const
{
    if (_num_backends == 0) {
        return true;
    }
    for (uint8_t i = 0; i < _num_backends; i++) {
        if (_backends[i]->logging_failed()) {
            return true;
        }
    }
    return false;
}

bool HK_Logger::logging_started() const
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        if (_backends[i]->logging_started()) {
            return true;
        }
    }
    return false;
}

bool HK_Logger::CardInserted() const
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        if (_backends[i]->CardInserted()) {
            return true;
        }
    }
    return false;
}

// Holds the estimator back only when replay data is logged while disarmed. Every backend must then
// have finished its start-up messages, so that the replay records come after the formats that
// describe them.
bool HK_Logger::allow_start_ekf() const
{
    if (_params.log_replay == 0 || !log_while_disarmed()) {
        return true;
    }
    for (uint8_t i = 0; i < _num_backends; i++) {
        const LoggerMessageWriter_DFLogStart *w = _backends[i]->startup_writer();
        // A backend without a start-up writer counts as not ready.
        if (w == nullptr || !w->fmt_done() || !w->finished()) {
            return false;
        }
    }
    return true;
}

// Returns a value from 2 to 500. A setting of 1 is changed to 2 and one of 600 to 500, and the
// correction is saved.
uint16_t HK_Logger::get_max_num_logs()
{
    constexpr int16_t MIN_LOGS = 2;
    constexpr int16_t MAX_LOGS = 500;
    // A value outside the range is stored limited, so it reads back so.
    if (_params.max_log_files < MIN_LOGS) {
        _params.max_log_files.set_and_save(MIN_LOGS);
    } else if (_params.max_log_files > MAX_LOGS) {
        _params.max_log_files.set_and_save(MAX_LOGS);
    }
    return static_cast<uint16_t>(_params.max_log_files);
}

void HK_Logger::set_vehicle_armed(bool armed)
{
    // Repeated calls with the same state must not restart the persistence window or notify the
    // backends again.
    if (armed == _armed) {
        return;
    }
    _armed = armed;
    // The time is stored before the flag is set, because in_log_persistance() uses the time once
    // the flag is true.
    _arm_change_ms = _services.millis();
    _arm_changed = true;
    if (armed) {
        // The pointer is null if Init() has not run or could not allocate the object.
        if (_sys_files != nullptr) {
            _sys_files->request();
        }
    } else {
        for (uint8_t i = 0; i < _num_backends; i++) {
            _backends[i]->vehicle_was_disarmed();
        }
    }
}

// Opens the persistence window of in_log_persistance() and requests the system files, as a
// successful arming does.
void HK_Logger::arming_failure()
{
    _arming_failure_ms = _services.millis();
    _arming_failed = true;
    if (_sys_files != nullptr) {
        _sys_files->request();
    }
}

void HK_Logger::PrepForArming()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->PrepForArming();
    }
}

void HK_Logger::StopLogging()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->stop_logging();
    }
}

void HK_Logger::flush_and_stop()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->flush_and_stop();
    }
}

void HK_Logger::EraseAll()
{
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->EraseAll();
    }
}

void HK_Logger::periodic_tasks()
{
    handle_log_send();
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->periodic_tasks();
    }
}

// Log numbering and downloads are served by backend 0 alone, so its logs are the only ones that
// can be listed. Without a backend there are 0 logs, and get_log_data() returns -1.
uint16_t HK_Logger::get_num_logs()
{
    return _num_backends == 0 ? 0 : _backends[0]->get_num_logs();
}

int16_t HK_Logger::get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                                uint8_t *data)
{
    return _num_backends == 0 ? -1
                              : _backends[0]->get_log_data(list_entry, page, offset, len, data);
}

// ---- the I/O thread ----

void HK_Logger::io_thread()
{
    // The thread never returns; each pass does one round of work and then sleeps.
    for (;;) {
        io_thread_iteration();
        // Both values are the low 32 bits of the microsecond clock, so the unsigned difference is
        // right across a wrap.
        const uint32_t elapsed_us =
            static_cast<uint32_t>(_services.micros64()) - _io_iteration_start_us;
        // Aims at one pass per millisecond: 300 us of work is followed by 700 us of sleep. From
        // 750 us on the sleep stays at 250 us, so lower-priority threads get time even when a pass
        // overruns, and lost time is not caught up.
        const uint32_t sleep_us = elapsed_us >= IO_PERIOD_US - IO_MIN_SLEEP_US
                                      ? IO_MIN_SLEEP_US
                                      : IO_PERIOD_US - elapsed_us;
        _services.sleep_us(static_cast<uint16_t>(sleep_us));
    }
}

// One round of background work. The start time is kept in a member because io_thread() subtracts
// it to work out the sleep. Backends come first, so buffered log data is served before stack
// information and system files.
void HK_Logger::io_thread_iteration()
{
    _io_iteration_start_us = static_cast<uint32_t>(_services.micros64());
    for (uint8_t i = 0; i < _num_backends; i++) {
        _backends[i]->io_timer();
    }
    const uint32_t now_ms = _services.millis();
    if (now_ms - _last_stack_ms >= STACK_INFO_PERIOD_MS) {
        // Takes the current time instead of adding the period, so a long delay leads to one report
        // and not to a burst of them.
        _last_stack_ms = now_ms;
        _services.log_stack_info();
    }
    // Without this object logging carries on, only without the crash dump check and the system
    // file contents.
    if (_sys_files != nullptr) {
        _sys_files->check_crash_dump_save(now_ms);
        _sys_files->file_content_update();
    }
}

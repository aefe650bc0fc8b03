#pragma once
// HK_Logger (HK::logger()): the front end of the binary log. Every
// component writes its records here; the logger decides whether anything
// may be logged now (log mask, armed state, disarmed logging and the
// persistence window), gives ids to messages described at run time,
// and hands each record to its back ends: the SD-card file back end and,
// later, a streaming back end. It also owns the "log_io" thread that
// drives the back ends' card work and the at-arming system-file records.
//
// Writes may come from any thread; back ends protect their own buffers,
// and the run-time description list has its own lock. Configuration
// calls (Init, set_vehicle_armed, the periodic task) are main thread.

#include "core/control/HK_PIDInfo.hpp"
#include "core/logger/HK_LogFormat.hpp"
#include "core/logger/HK_LoggerLink.hpp"
#include "core/logger/HK_LoggerServices.hpp"
#include "core/logger/LogStructure.hpp"
#include "core/mainloop/HK_LogSink.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_ParamT.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdarg>
#include <cstdint>
#include <limits>

class HK_Logger_Backend;
class HK_LoggerSysFiles;

// Event ids of the EV record.
enum class LogEvent : uint8_t {
    ARMED = 10,
    DISARMED = 11,
    SET_HOME = 25,
    MOTORS_EMERGENCY_STOPPED = 54,
    MOTORS_EMERGENCY_STOP_CLEARED = 55,
    EK3_SOURCES_SET_TO_PRIMARY = 85,   // estimator source set 1 active
    EK3_SOURCES_SET_TO_SECONDARY = 86, // source set 2
    EK3_SOURCES_SET_TO_TERTIARY = 87,  // source set 3
};
// Subsystems and codes of the ERR record.
enum class LogErrorSubsystem : uint8_t {
    FLIGHT_MODE = 10,
    INTERNAL_ERROR = 30,
};
enum class LogErrorCode : uint8_t {
    ERROR_RESOLVED = 0,
    FAILED_TO_INITIALISE = 1,
};

class HK_Logger : public HK_LogSink {
public:
    // The LOG_ parameters (group "LOG" of the vehicle's table; defaults
    // are applied when the logger is built).
    struct Params {
        HK_Int8 backend_type;     // BACKEND_TYPE: bit 0 file, bit 1 streaming, bit 2 download only
        HK_Int16 file_bufsize_kb; // FILE_BUFSIZE: file back end ring, KB
        HK_Int8
            log_disarmed;   // DISARMED: 0 no, 1 yes, 2 when USB is off, 3 yes, discard unarmed logs
        HK_Int8 log_replay; // REPLAY: write estimator replay records
        HK_Int8 file_dsrmrot;     // FILE_DSRMROT: new log after each disarm
        HK_Int8 mav_bufsize_kb;   // MAV_BUFSIZE: streaming back end buffer, KB
        HK_Int16 file_timeout_s;  // FILE_TIMEOUT: failed-write time before the file is closed
        HK_Int16 min_mb_free;     // FILE_MB_FREE: MB kept free on the card at start-up
        HK_Float file_ratemax_hz; // FILE_RATEMAX: per streaming message, file back end; 0 no limit
        HK_Float mav_ratemax_hz;  // MAV_RATEMAX: the same, streaming back end
        HK_Float darm_ratemax_hz; // DARM_RATEMAX: replaces both while disarmed when non-zero
        HK_Int16 max_log_files;   // MAX_FILES: highest log number, 2..500
    };
    static constexpr uint8_t NUM_PARAMS = 12;
    // The group table over Params; the vehicle's "LOG" entry points at params().
    static const HK_Param::GroupInfo var_info[NUM_PARAMS + 1];

    static constexpr uint8_t MAX_BACKENDS = 2;
    static constexpr uint8_t FIRST_DYNAMIC_ID = 254;
    static constexpr uint32_t PERSIST_WINDOW_MS = 15000;
    static constexpr uint32_t LONG_PERSIST_WINDOW_MS = 150000;

    // log_bitmask is LOG_BITMASK (borrowed); services must outlive the
    // logger. The LOG_ parameters get their defaults here. A second logger
    // leaves the first as the singleton and marks itself broken (no back
    // ends are ever made for it).
    HK_Logger(const int32_t &log_bitmask, HK_LoggerServices &services);
    virtual ~HK_Logger();
    HK_Logger(const HK_Logger &) = delete;
    HK_Logger &operator=(const HK_Logger &) = delete;

    static HK_Logger *get_singleton() { return _singleton; }

    Params &params() { return _params; }
    const Params &params() const { return _params; }
    HK_LoggerServices &services() const { return _services; }

    // Keeps structures (borrowed, constant for the system's life), makes
    // the back ends named by LOG_BACKEND_TYPE, starts the "log_io" thread
    // and enables writes. Main thread, start-up, once. False when a back
    // end or the thread could not be made (a message says which).
    bool Init(const LogStructure *structures, uint8_t count);

    // Adds a back end made elsewhere (the streaming back end); false when
    // there are already MAX_BACKENDS.
    bool add_backend(HK_Logger_Backend *backend);

    // Whole records (header included). WriteBlock and WriteCriticalBlock go
    // to every back end; the result is true when every back end took it.
    // WriteBlock_first_succeed returns the first back end's answer.
    bool WriteBlock(const void *record, uint16_t size);
    bool WriteCriticalBlock(const void *record, uint16_t size);
    bool WriteBlock_first_succeed(const void *record, uint16_t size);
    // Estimator replay payload: header added; true without writing when
    // LOG_REPLAY is 0; critical.
    bool WriteReplayBlock(uint8_t msg_id, const void *payload, uint16_t size);

    // Self-described records. name, labels, units, mults and fmt must be
    // constant texts: the name is matched by pointer.
    void Write(const char *name, const char *labels, const char *fmt, ...);
    void Write(const char *name, const char *labels, const char *units, const char *mults,
               const char *fmt, ...);
    void WriteStreaming(const char *name, const char *labels, const char *fmt, ...);
    void WriteStreaming(const char *name, const char *labels, const char *units, const char *mults,
                        const char *fmt, ...);
    void WriteCritical(const char *name, const char *labels, const char *fmt, ...);
    void WriteV(const char *name, const char *labels, const char *units, const char *mults,
                const char *fmt, va_list ap, bool critical, bool streaming);

    // The core's fixed records.
    void Write_Message(const char *text);
    void Write_MessageF(const char *fmt, ...);
    void Write_Parameter(const char *name, float value, float default_value);
    void Write_Mode(uint8_t mode, uint8_t reason);
    void Write_Event(LogEvent id);
    void Write_Error(LogErrorSubsystem subsystem, LogErrorCode code);

    // Fixed records other components write (normal priority; ids and
    // layouts as in LOG_COMMON_STRUCTURES).
    // One controller axis under the vehicle's id for that controller.
    void Write_PID(uint8_t msg_type, const HK_PIDInfo &info);
    // Board power: voltages are not measured here (NaN); the power status
    // flags and the safety switch come from the board, bit 2 of the safety
    // state is set while armed.
    void Write_Power();
    // The servo outputs' pulses as last sent: RCOU (outputs 1-14) when the
    // board has outputs, RCO2 (15-18, 0 where absent) when it has more
    // than 14.
    void Write_RCOUT();
    // A command from a ground station and the answer given to it.
    void Write_Command(const mavlink_command_int_t &packet, uint8_t source_system,
                       uint8_t source_component, MAV_RESULT result, bool was_command_long = false);
    // One mission command as CMD: the mission's length including home,
    // then the item (index, command, params, position, frame). Written by
    // the start-of-log mission dump and for each command Auto starts.
    void Write_Mission_Cmd(uint16_t mission_length, const mavlink_mission_item_int_t &item);
    // The CMD record of Write_Mission_Cmd into buf (LOG_CMD_LEN bytes);
    // its length, or 0 when buf is too short.
    static uint16_t pack_mission_cmd(uint8_t *buf, uint16_t buf_len, uint64_t time_us,
                                     uint16_t mission_length,
                                     const mavlink_mission_item_int_t &item);
    // The telemetry radio's link report.
    void Write_Radio(const mavlink_radio_t &packet);
    // RCIN (channels 1-14) and RCI2 (15-16, the override mask, flags: bit 0
    // valid input, bit 1 RC failsafe) from sixteen input pulses in µs.
    void Write_RCIN(const uint16_t values[16], uint16_t override_mask, uint8_t flags);
    // RSSI: the receiver's signal strength (0..1) and link quality (the
    // receiver's figure, -1 when it gives none).
    void Write_RSSI(float rssi, float link_quality);
    // While paused every record but the critical ones (formats, parameters,
    // messages, modes) is dropped; the log file stays open.
    void set_log_pause(bool pause) { _log_pause = pause; }
    bool log_pause() const { return _log_pause; }
    // One smart servo's report.
    void Write_ServoStatus(uint64_t time_us, uint8_t id, float position, float force, float speed,
                           uint8_t power_pct, float position_cmd, float voltage, float current,
                           float motor_temp, float pcb_temp, uint8_t error);
    // One change of the return path (action as the path store numbers
    // them) and the point concerned, metres north-east-down.
    void Write_SRTL(bool active, uint16_t num_points, uint16_t max_points, uint8_t action,
                    const Vector3<float> &point);
    // The position controller's north and east axes, given in cm, cm/s and
    // cm/s/s and written in metres.
    void Write_PSCN(float pos_target, float pos, float vel_desired, float vel_target, float vel,
                    float accel_desired, float accel_target, float accel);
    void Write_PSCE(float pos_target, float pos, float vel_desired, float vel_target, float vel,
                    float accel_desired, float accel_target, float accel);

    // The value written where a field has nothing to give.
    static constexpr float quiet_nanf() { return std::numeric_limits<float>::quiet_NaN(); }

    // Rewrite the stored mission, rally points or fence into the running
    // logs (after a change).
    void Write_EntireMission();
    void Write_Rally();
    // RALY: rally point seq of total (latitude and longitude 1e-7 degree,
    // altitude m, the point's flags).
    void Write_RallyPoint(uint8_t total, uint8_t seq, int32_t lat, int32_t lng, int16_t alt_m,
                          uint8_t flags);
    // The RALY record of Write_RallyPoint packed into buf; its length, 0
    // when buf is too small.
    static uint16_t pack_rally_point(uint8_t *buf, uint16_t buf_len, uint8_t total, uint8_t seq,
                                     int32_t lat, int32_t lng, int16_t alt_m, uint8_t flags);
    void Write_Fence();

    // Record builders shared with the start-up writers; each fills buf and
    // returns the record length.
    uint8_t build_parameter(uint8_t *buf, const char *name, float value, float default_value) const;
    uint8_t build_message(uint8_t *buf, const char *text) const;
    uint8_t build_version(uint8_t *buf) const;
    static uint8_t build_file(uint8_t *buf, const char *short_name, uint32_t offset,
                              const uint8_t *data, uint8_t len);

    // What the main-loop services write through (HK::log_sink(), installed
    // by Init): PM and ERR records, and writes off in the delay callback.
    void write_critical_block(const void *record, uint16_t size) override
    {
        (void)WriteCriticalBlock(record, size);
    }
    void write_error(uint8_t subsystem, uint8_t error_code) override;

    // Logging decisions.
    bool should_log(uint32_t mask) override;
    bool log_while_disarmed() const;
    bool in_log_persistance() const;
    // True while a log is being sent (any transfer, listing too, when bit 2
    // of LOG_BACKEND_TYPE is set).
    bool in_log_download() const;
    // True while disarmed within LOG_TRANSFER_QUIET_MS of the last
    // log-protocol message, or while downloading: back ends refuse records.
    bool in_log_transfer_quiet() const;
    bool logging_present() const { return _num_backends != 0; }
    bool logging_enabled() const;
    bool logging_failed() const;
    bool logging_started() const;
    bool CardInserted() const;
    bool allow_start_ekf() const;
    // LOG_MAX_FILES limited to 2..500 (an outside value is stored back limited).
    uint16_t get_max_num_logs();

    // Armed state: arming asks for the at-arming system files, disarming
    // tells every back end. Main thread.
    void set_vehicle_armed(bool armed);
    bool vehicle_is_armed() const { return _armed; }
    // A failed arming attempt: opens the persistence window and asks for
    // the system files.
    void arming_failure();
    // Set by the arming code at disarm: 150 s persistence instead of 15 s.
    void set_long_log_persist(bool b) { _long_persist = b; }
    // The main thread's delay callback disables writes while it runs.
    void set_writes_enabled(bool b) override { _writes_enabled = b; }
    bool writes_enabled() const { return _writes_enabled; }

    void PrepForArming();
    void StopLogging();
    // Stops every backend as a power-down would: what is buffered is
    // written out first, so each log ends on a whole record. Blocks for
    // the writes (seconds at most). Thread context.
    void flush_and_stop();
    void EraseAll();
    void setVehicle_Startup_Writer(Functor<void> writer) { _vehicle_writer = writer; }
    Functor<void> vehicle_startup_writer() const { return _vehicle_writer; }
    // Main-loop task, 50 Hz.
    void periodic_tasks();

    // Log list and reading, from the first back end.
    uint16_t get_num_logs();
    int16_t get_log_data(uint16_t list_entry, uint16_t page, uint32_t offset, uint16_t len,
                         uint8_t *data);

    // ---- log download (HK_Logger_MAVLinkLogTransfer.cpp), main thread
    static constexpr uint32_t LOG_TRANSFER_QUIET_MS = 10000;
    static constexpr uint32_t LOG_HEARTBEAT_TIMEOUT_MS = 3000;
    static constexpr uint8_t LOG_DATA_BYTES = 90;
    // Payload room of LOG_ENTRY and LOG_DATA.
    static constexpr uint8_t LOG_ENTRY_ROOM = 14;
    static constexpr uint8_t LOG_DATA_ROOM = 97;
    // LOG_DATA packets per call: the USB console, a link with flow
    // control, any other link.
    static constexpr uint8_t LOG_BUDGET_USB = 250;
    static constexpr uint8_t LOG_BUDGET_FLOW = 10;
    static constexpr uint8_t LOG_BUDGET_OTHER = 1;
    enum class TransferState : uint8_t { IDLE, LISTING, SENDING };
    // LOG_REQUEST_LIST, LOG_REQUEST_DATA, LOG_ERASE and LOG_REQUEST_END
    // received on link (borrowed; links live as long as the system).
    // Refused while armed ("Disarm for log download", once until a
    // message arrives disarmed). Listing and sending go on in
    // handle_log_send.
    void handle_log_message(HK_LoggerLink &link, const mavlink_message_t &msg);
    // The next LOG_ENTRY, or the next LOG_DATA packets within the link's
    // budget; nothing while armed. Called by periodic_tasks (50 Hz).
    void handle_log_send();
    TransferState transfer_state() const { return _transfer_state; }
    // REMOTE_LOG_BLOCK_STATUS received on link: to every back end (the
    // streaming one acts on it). Main thread.
    void remote_log_block_status_msg(HK_LoggerLink &link, const mavlink_message_t &msg);

    // For back ends and writers.
    uint8_t num_types() const { return _num_types; }
    const LogStructure *structure(uint8_t i) const
    {
        return i < _num_types ? &_structures[i] : nullptr;
    }
    const LogStructure *structure_for_msg_type(uint8_t id) const;
    uint8_t num_backends() const { return _num_backends; }
    HK_Logger_Backend *backend(uint8_t i) const
    {
        return i < _num_backends ? _backends[i] : nullptr;
    }

    // A run-time described message.
    struct log_write_fmt {
        log_write_fmt *next;
        uint8_t msg_type;
        uint8_t msg_len;
        uint8_t sent_mask; // bit per back end: FMT written into its current log
        const char *name;
        const char *fmt;
        const char *labels;
        const char *units;
        const char *mults;
    };
    const log_write_fmt *log_write_fmt_for_msg_type(uint8_t id) const;
    // Forgets which run-time formats back end index has written (new log).
    void clear_fmt_sent(uint8_t backend_index);
    // Builds the FMT and FMTU records of f; returns their lengths.
    uint8_t fmt_records(const log_write_fmt &f, uint8_t *fmt_buf, uint8_t *fmtu_buf) const;

    // One iteration of the "log_io" thread (public for tests).
    void io_thread_iteration();
    // The at-arming system files (I/O thread).
    HK_LoggerSysFiles *sys_files() const { return _sys_files; }

private:
    void io_thread();
    log_write_fmt *msg_fmt_for_name(const char *name, const char *labels, const char *units,
                                    const char *mults, const char *fmt);
    int16_t find_free_msg_type() const;
    bool msg_type_in_use(uint8_t id) const;
    bool write_to_backends(const void *record, uint16_t size, bool critical);
    void write_fixed(uint8_t *buf, uint8_t len, bool critical);
    void write_psc(uint8_t msg_type, float pos_target, float pos, float vel_desired,
                   float vel_target, float vel, float accel_desired, float accel_target,
                   float accel);

    static HK_Logger *_singleton;

    const int32_t &_log_bitmask;
    HK_LoggerServices &_services;
    Params _params;

    const LogStructure *_structures = nullptr;
    uint8_t _num_types = 0;
    HK_Logger_Backend *_backends[MAX_BACKENDS] = {};
    uint8_t _num_backends = 0;
    bool _owns_backend[MAX_BACKENDS] = {};

    bool _writes_enabled = false;
    bool _long_persist = false;
    bool _armed = false;
    bool _broken = false;
    uint32_t _arm_change_ms = 0;
    bool _arm_changed = false;
    uint32_t _arming_failure_ms = 0;
    bool _arming_failed = false;
    Functor<void> _vehicle_writer;

    log_write_fmt *_fmts = nullptr;
    HK_HAL::Semaphore *_fmt_sem = nullptr;
    HK_LoggerSysFiles *_sys_files = nullptr;
    uint32_t _last_stack_ms = 0;
    uint32_t _io_iteration_start_us = 0;
    volatile bool _log_pause = false;

    // Log download.
    void handle_log_request_list(HK_LoggerLink &link, const mavlink_message_t &msg);
    void handle_log_request_data(HK_LoggerLink &link, const mavlink_message_t &msg);
    void handle_log_request_erase(HK_LoggerLink &link);
    void handle_log_request_end(HK_LoggerLink &link);
    void handle_log_send_listing();
    void handle_log_sending();
    bool handle_log_send_data();
    bool link_heard(const HK_LoggerLink &link) const;
    void end_transfer();
    HK_HAL::Semaphore *_log_send_sem = nullptr;
    TransferState _transfer_state = TransferState::IDLE;
    HK_LoggerLink *_transfer_link = nullptr;
    uint16_t _log_next_list_entry = 0;
    uint16_t _log_last_list_entry = 0;
    uint16_t _log_num_logs = 0;
    uint16_t _log_num_data = 0;
    uint32_t _log_data_size = 0;
    uint32_t _log_data_offset = 0;
    uint32_t _log_data_remaining = 0;
    uint32_t _log_data_page = 0;
    uint32_t _last_log_message_ms = 0;
    bool _warned_log_disarm = false;
};

namespace HK {
HK_Logger *logger();
}

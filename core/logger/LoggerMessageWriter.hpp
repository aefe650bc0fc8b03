#pragma once
// The start-of-log writers. Every log begins with what a reader needs to
// decode and interpret it: the format of every message of the vehicle's
// table, every parameter, the unit and multiplier tables, the units of
// every message, system information, the stored mission, rally points
// and fence, and the vehicle's own records. Each back end owns one
// LoggerMessageWriter_DFLogStart that writes these a slice at a time from
// the back end's main-loop task, so starting a log never stalls the loop;
// a record the back end refuses is tried again on the next call.
//
// The writer family is small and only used together, so it shares this
// header. All of it runs on the main thread.

#include "core/logger/HK_LoggerServices.hpp"

#include <cstdint>

class HK_Logger_Backend;

class LoggerMessageWriter {
public:
    virtual ~LoggerMessageWriter() = default;
    virtual void reset() = 0;
    virtual void process() = 0;
    virtual bool finished() const { return _finished; }
    virtual void set_logger_backend(HK_Logger_Backend *backend) { _backend = backend; }

protected:
    // True while more than min_us remain in this main-loop tick.
    bool time_available(uint32_t min_us) const;
    // True once more than 1000 µs have passed since start_us.
    bool out_of_slice(uint64_t start_us) const;
    bool write_critical(const uint8_t *buf, uint16_t len);
    HK_LoggerServices &services() const;

    bool _finished = false;
    HK_Logger_Backend *_backend = nullptr;
};

// System information: version, OS, VER, system id, parameter space, RC
// protocol and the output banner.
class LoggerMessageWriter_WriteSysInfo : public LoggerMessageWriter {
public:
    void reset() override;
    void process() override;

private:
    enum class Stage : uint8_t {
        FIRMWARE_STRING,
        OS,
        VER,
        SYSTEM_ID,
        PARAM_SPACE,
        RC_PROTOCOL,
        RC_OUTPUT,
        DONE
    };
    // Writes the record of stage s; true when written or skipped.
    bool write_stage(Stage s);
    Stage _stage = Stage::FIRMWARE_STRING;
};

// A stored list (mission items, rally points or fence items): a heading
// message, then one record per item.
class LoggerMessageWriter_WriteItems : public LoggerMessageWriter {
public:
    explicit LoggerMessageWriter_WriteItems(HK_LoggerServices::ItemKind kind) : _kind(kind) {}
    void reset() override;
    void process() override;

private:
    const HK_LoggerServices::ItemKind _kind;
    bool _heading_done = false;
    uint16_t _next_item = 0;
};

class LoggerMessageWriter_DFLogStart : public LoggerMessageWriter {
public:
    // Stage numbers as stored; they run in the order 0, 4, 1, 2, 3, 6, 5, 7.
    enum class Stage : uint8_t {
        FORMATS = 0,
        UNITS = 1,
        MULTIPLIERS = 2,
        FORMAT_UNITS = 3,
        PARMS = 4,
        VEHICLE_MESSAGES = 5,
        RUNNING_SUBWRITERS = 6,
        DONE = 7,
    };
    static constexpr uint16_t VEHICLE_WRITER_MIN_SPACE = 200;

    LoggerMessageWriter_DFLogStart();
    void reset() override;
    void process() override;
    void set_logger_backend(HK_Logger_Backend *backend) override;

    bool fmt_done() const { return _fmt_done; }
    bool params_done() const { return _params_done; }
    Stage stage() const { return _stage; }

    // Rewrite one stored list into the running log; false until the
    // writer has finished the start of the log.
    bool writeentiremission() { return restart_items(_mission); }
    bool writeallrallypoints() { return restart_items(_rally); }
    bool writeallfence() { return restart_items(_fence); }

private:
    bool restart_items(LoggerMessageWriter &w);
    // Writes record next..count-1, each built by build(index, buf) -> length,
    // advancing next; false when a record was refused or the slice is over.
    template <typename Build>
    bool write_each(uint16_t &next, uint16_t count, uint64_t start_us, Build build);
    // One stage's work; true when the stage is complete.
    bool process_formats(uint64_t start_us);
    bool process_parms(uint64_t start_us);
    bool process_units(uint64_t start_us);
    bool process_mults(uint64_t start_us);
    bool process_format_units(uint64_t start_us);
    bool process_subwriters();
    bool process_vehicle();

    Stage _stage = Stage::FORMATS;
    bool _fmt_done = false;
    bool _params_done = false;
    uint16_t _next_format = 0;
    uint16_t _next_unit = 0;
    uint16_t _next_mult = 0;
    uint16_t _next_format_unit = 0;
    bool _param_valid = false;
    bool _vehicle_done = false; // the vehicle's callback ran for this log
    HK_LoggerServices::ParamEntry _param = {};

    LoggerMessageWriter_WriteSysInfo _sysinfo;
    LoggerMessageWriter_WriteItems _mission{HK_LoggerServices::ItemKind::MISSION};
    LoggerMessageWriter_WriteItems _rally{HK_LoggerServices::ItemKind::RALLY};
    LoggerMessageWriter_WriteItems _fence{HK_LoggerServices::ItemKind::FENCE};
};

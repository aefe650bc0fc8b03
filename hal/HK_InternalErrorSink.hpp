#pragma once
// HK_InternalErrorSink: where internal errors leave the core.
//
// HK_InternalError keeps its mask in RAM; the board keeps a copy in the
// persistent data that survives a watchdog reset, knows whether the vehicle
// is armed and owns the panic path. Those live below the core, so the board
// port implements this small interface and installs it with
// HK_HAL::InternalErrorReport::set_sink() at start-up; the record uses it
// unless one of its own was given (HK_InternalError::set_sink, as tests do
// with a fake).
//
// Every method may be called from any thread and from interrupt context:
// implementations take no locks, use no floating point and do not block
// (panic() excepted, which never returns on the board).

#include <cstdint>

class HK_InternalErrorSink {
public:
    // Copies the error mask, the error count (low 16 bits) and the source
    // line of the last error into the persistent data.
    virtual void save_internal_errors(uint32_t mask, uint16_t count, uint16_t line) = 0;

    // Records the first four characters (no terminator) of the name of the
    // thread whose stack overflowed. Called once per run, for the first one.
    virtual void save_fault_thread_name(const char name[4]) = 0;

    // Records the kind of fault in the persistent data (42: stack overflow).
    virtual void save_fault_type(uint8_t fault_type) = 0;

    // True while the vehicle is armed.
    virtual bool is_armed() const = 0;

    // Stops the system with the message. On the board it never returns; a
    // fake may return, and the caller then carries on.
    virtual void panic(const char *message) = 0;

protected:
    ~HK_InternalErrorSink() = default;
};

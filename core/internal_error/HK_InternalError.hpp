#pragma once
// HK_InternalError: the record of conditions that correct code never reaches.
//
// Code that finds a broken invariant (a bad index, an unreachable branch, a
// NaN where a number was required) sets one bit of a 32-bit mask with its
// source line and carries on with a safe fallback; nothing here stops the
// system. The vehicle reports each new bit once, the performance record logs
// the mask, the arming checks refuse to arm while it is non-zero, and a copy
// goes to the persistent data through HK_InternalErrorSink so the next run
// can report what the last one saw. Code below the core raises into the
// system's record (HK::internalerror()) through HK_HAL::InternalErrorReport,
// whose handlers the core installs during static construction.
//
// Context: error() may be called from any thread and from interrupt context
// at once; the mask and count are updated atomically, so no bit is lost.
// It takes no lock, uses no floating point and does not block.

#include <atomic>
#include <cstdint>

#include "hal/HK_InternalErrorSink.hpp"
#include "hal/InternalErrorReport.hpp"

class HK_InternalError {
public:
    // One bit per kind of error (defined in hal, so that code below the
    // core raises the same kinds through HK_HAL::InternalErrorReport).
    using error_t = HK_HAL::InternalErrorKind;

    // Number of defined kinds (bits 0 to 29); bits 30 and 31 have none.
    static constexpr uint8_t NUM_KINDS = 30;

    // Persistent fault type recorded for a stack overflow.
    static constexpr uint8_t FAULT_TYPE_STACK_OVERFLOW = 42;

    HK_InternalError() = default;
    HK_InternalError(const HK_InternalError &) = delete;
    HK_InternalError &operator=(const HK_InternalError &) = delete;

    // Installs persistent-data and panic hooks of the record's own
    // (borrowed; must outlive this object). Init only. Without one the
    // system's record (HK::internalerror()) uses the board's
    // (HK_HAL::InternalErrorReport::sink()); without either errors are kept
    // in RAM only and a stack overflow never panics.
    void set_sink(HK_InternalErrorSink *sink) { _sink = sink; }

    // Records an error: sets the kind's bit, counts one, keeps the line and
    // copies all three to the persistent data. Any thread or interrupt.
    void error(error_t e, uint16_t line);

    // Writes the names of the set bits, comma-separated without blanks, into
    // buffer (length bytes, always terminated when length > 0). When the
    // text does not fit it is cut, and no name begins after the cut.
    void errors_as_string(char *buffer, uint16_t length) const;

    // Handles a thread's stack overflow: records stack_ovrflw, the thread
    // name (first overflow only) and fault type 42; while disarmed panics
    // with "stack overflow <name>\n", while armed returns and carries on.
    void stack_overflow(const char *thread_name);

    uint32_t errors() const { return _errors.load(std::memory_order_relaxed); }
    uint32_t count() const { return _count.load(std::memory_order_relaxed); }
    uint16_t last_error_line() const { return _last_line.load(std::memory_order_relaxed); }

    // The printed name of bit `bit` (0-29), or nullptr beyond it.
    static const char *name_of_bit(uint8_t bit);

private:
    void save_to_persistent();
    // The record's own sink; for the system's record without one, the
    // board's.
    HK_InternalErrorSink *sink() const;

    std::atomic<uint32_t> _errors{0};
    std::atomic<uint32_t> _count{0};
    std::atomic<uint16_t> _last_line{0};
    std::atomic<bool> _thread_name_saved{false};
    HK_InternalErrorSink *_sink = nullptr;
};

namespace HK {
// The system's one record of internal errors.
HK_InternalError &internalerror();
} // namespace HK

// Raises internal error `kind` with the caller's source line.
#define HK_INTERNAL_ERROR(kind)                                                                    \
    HK::internalerror().error(HK_InternalError::error_t::kind, static_cast<uint16_t>(__LINE__))

// Called by the RTOS when a thread's stack overflows; see
// HK_InternalError::stack_overflow().
extern "C" void HK_stack_overflow(const char *thread_name);

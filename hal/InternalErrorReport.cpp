/*
 * Forwards error reports to the handlers held in static pointers, running them in the caller's
 * context. The sink is only stored here for others to fetch through sink().
 */
#include "hal/InternalErrorReport.hpp"

namespace HK_HAL {

// Constant-initialised: valid before any static constructor runs.
InternalErrorReport::error_fn InternalErrorReport::_error = nullptr;
InternalErrorReport::stack_overflow_fn InternalErrorReport::_stack_overflow = nullptr;
HK_InternalErrorSink *InternalErrorReport::_sink = nullptr;

void InternalErrorReport::set_handlers(error_fn error, stack_overflow_fn stack_overflow)
{
    _error = error;
    _stack_overflow = stack_overflow;
}

void InternalErrorReport::set_sink(HK_InternalErrorSink *sink)
{
    _sink = sink;
}

void InternalErrorReport::raise(InternalErrorKind kind, uint16_t line)
{
    // Reads the pointer once, so the null test and the call use the same value.
    const error_fn fn = _error;
    if (fn != nullptr) {
        fn(kind, line);
    }
}

void InternalErrorReport::stack_overflow(const char *thread_name)
{
    const stack_overflow_fn fn = _stack_overflow;
    if (fn != nullptr) {
        fn(thread_name);
    }
}

} // namespace HK_HAL

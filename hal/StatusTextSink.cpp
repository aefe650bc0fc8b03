/*
 * Formats a report on the caller's stack and passes it to the installed sink, or drops it before
 * any formatting when none is set.
 */
#include "hal/StatusTextSink.hpp"

#include "hal/Util.hpp"

namespace HK_HAL {

StatusTextSink::sink_fn StatusTextSink::_sink = nullptr;

void StatusTextSink::set(sink_fn fn)
{
    _sink = fn;
}

void StatusTextSink::send(uint8_t severity, const char *fmt, ...)
{
    // Read once, so the null check and the call use the same pointer.
    sink_fn sink = _sink;
    if (sink == nullptr) {
        return;
    }
    char text[MAX_TEXT_LEN + 1];
    va_list ap;
    va_start(ap, fmt);
    (void)Util::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    sink(severity, text);
}

} // namespace HK_HAL

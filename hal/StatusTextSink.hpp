#pragma once
// HK_HAL::StatusTextSink: how code in hal reports a problem to people
// without depending on the ground-station link. The link layer installs a
// sink at start-up (it forwards the text to every ground station, the log
// and the displays); until then, and in tests without one, reports are
// dropped. The simulator installs a sink of its own.
//
// Severities are those of the ground-station link: 0 emergency ... 4
// warning ... 7 debug.

#include <cstdarg>
#include <cstdint>

namespace HK_HAL {

class StatusTextSink {
public:
    // Receives one formatted text (NUL-terminated, at most MAX_TEXT_LEN
    // characters); callable from any thread, so it must not block long.
    typedef void (*sink_fn)(uint8_t severity, const char *text);

    static constexpr uint8_t SEVERITY_WARNING = 4;
    static constexpr uint8_t SEVERITY_INFO = 6;
    static constexpr unsigned MAX_TEXT_LEN = 127;

    // Installs the sink (null removes it). Start-up only.
    static void set(sink_fn fn);
    // Formats with the system's printing engine and hands the text to the
    // sink; longer texts are cut to MAX_TEXT_LEN characters.
    static void send(uint8_t severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    static sink_fn _sink;
};

} // namespace HK_HAL

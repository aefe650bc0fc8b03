/*
 * Formats text into a stack buffer and sends it to the console port, or to hk_console_mirror while
 * hal.console is null; the printf-style entry points all end in hk_console_vprintf.
 */
#include "board_port/console_print.hpp"

#include "hal/HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

#include <cstdint>

namespace {

constexpr size_t LINE_BYTES = 256;

} // namespace

int hk_console_vprintf(const char *fmt, va_list ap)
{
    char buf[LINE_BYTES];
    const int n = HK_HAL::Util::vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n <= 0) {
        return n;
    }
    // The terminator is not sent. For n = 300 the text was cut and 255 bytes go out, yet 300 is
    // returned.
    const size_t len = size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf) - 1;
    HK_HAL::UARTDriver *console = hal.console;
    if (console != nullptr) {
        (void)console->write(reinterpret_cast<const uint8_t *>(buf), len);
    } else {
        hk_console_mirror(reinterpret_cast<const uint8_t *>(buf), len);
    }
    return n;
}

// Weak, so a normal definition elsewhere replaces it at link time.
extern "C" __attribute__((weak)) void hk_console_mirror(const uint8_t *bytes, size_t len)
{
    (void)bytes;
    (void)len;
}

int hk_console_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = hk_console_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

#if defined(HK_TARGET_ARM)
extern "C" {
// The linker's wrap option redirects calls to these exact names, so they cannot be renamed.
int __wrap_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int __wrap_vprintf(const char *fmt, va_list ap);

int __wrap_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = hk_console_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

int __wrap_vprintf(const char *fmt, va_list ap)
{
    return hk_console_vprintf(fmt, ap);
}
}
#endif

/*
 * Forwards printf-style text to hal.console and drops it when that pointer is null.
 */
#include "core/mainloop/HK_Console.hpp"

#include "hal/HK_HAL.hpp"

#include <cstdarg>

void hk_console_printf(const char *fmt, ...)
{
    if (hal.console == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    hal.console->vprintf(fmt, ap);
    va_end(ap);
}

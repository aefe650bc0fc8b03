// Formatted printing on the board's console (serial port 0) through the
// system's printing engine. On the chip the runtime's printf and vprintf
// are wrapped at link time onto these, so every printf of the image lands
// on the console; the host build wraps nothing and firmware code calls
// these by name. Output without a console is dropped.
//
// Any thread; a text longer than 255 characters is cut.
#pragma once

#include <cstdarg>

int hk_console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int hk_console_vprintf(const char *fmt, va_list ap);

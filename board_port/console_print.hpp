// Formatted printing on the board's console (serial port 0) through the
// system's printing engine. On the chip the runtime's printf and vprintf
// are wrapped at link time onto these, so every printf of the image lands
// on the console; the host build wraps nothing and firmware code calls
// these by name. Output without a console goes only to the mirror.
//
// Any thread; a text longer than 255 characters is cut.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

int hk_console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int hk_console_vprintf(const char *fmt, va_list ap);

// Everything written to the console (serial port 0), and what is printed
// while there is no console, is also handed to this function. The board
// has no mirror (it does nothing); a board profile may supply one (the
// emulated board copies the console to a USART the emulator models).
extern "C" void hk_console_mirror(const uint8_t *bytes, size_t len);

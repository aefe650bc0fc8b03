#pragma once
// hk_console_printf: formatted text to the board's console, dropped while
// the board has none (a HAL without a console port). The main-loop
// services print their start-up banner and diagnostics through it.
//
// Context: any thread that may write to the console.

void hk_console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

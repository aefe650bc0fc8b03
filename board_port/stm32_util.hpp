// The chip-level reset, watchdog and backup-register functions of the
// board: the reset cause (a copy of the reset flags taken once per run),
// the independent watchdog (about 2 s on the 32 kHz internal oscillator;
// once started it cannot be stopped), the twenty RTC backup registers that
// survive a reset (register 0: the bootloader flag word; 1 to 19: the
// persistent data) and the system reset request.
//
// Any thread unless a function says otherwise; none blocks.
#pragma once

#include <cstdint>

// Starts the watchdog: prescaler /16, reload 4095 (4096 counts of 0.5 ms,
// about 2.05 s). Marks it enabled.
void stm32_watchdog_init();
// Reloads the watchdog when it was started; nothing otherwise.
void stm32_watchdog_pat();
bool stm32_watchdog_enabled();
// Copies the reset flags once (only while the copy is still 0).
void stm32_watchdog_save_reason();
// Clears the chip's reset flags (the saved copy stays).
void stm32_watchdog_clear_reason();
// The saved copy of the reset flags (0 before the first save).
uint32_t stm32_reset_reason();
// Saves the reason if not yet done; true when the last reset was a
// watchdog reset.
bool stm32_was_watchdog_reset();
// Writes / reads n words at backup registers 1 .. n (n at most 19).
void stm32_watchdog_save(const uint32_t *words, uint32_t n);
void stm32_watchdog_load(uint32_t *words, uint32_t n);

// Reads backup registers first .. first + n - 1 (indices past 19 read 0).
void get_rtc_backup(uint8_t first, uint32_t *words, uint8_t n);
// Enables the RTC clock (source: internal low-speed oscillator) when it is
// off, opens the backup domain for writing and writes the registers;
// indices past 19 are dropped.
void set_rtc_backup(uint8_t first, const uint32_t *words, uint8_t n);
// Backup register 0, the word the bootloader reads at start.
uint32_t check_fast_reboot();
// Writes register 0 only when it differs from word.
void set_fast_reboot(uint32_t word);

// Requests a system reset through the reset-control register, keeping the
// interrupt priority grouping, and waits for it. Never returns.
[[noreturn]] void stm32_system_reset();

// Forgets the saved reason and the watchdog's enabled mark, as a reset of
// the chip does. Host start-up only: the chip starts with both cleared.
void stm32_util_restart();

// The STM32F405 flash controller functions: page geometry, sector erase and
// verified programming of the chip's 1 MB flash at 0x08000000.
//
// ChibiOS::Flash wraps these for the rest of the system; the expected-delay
// check of the scheduler asks stm32_flash_recent_erase(). Erase and
// programming run under the kernel lock: every thread and interrupt stops
// for their duration (a 16 KB sector erase takes about a quarter of a
// second), so callers declare an expected delay.
//
// Not re-entrant: ChibiOS::Flash serialises callers. Thread context (the
// kernel lock is taken and released here).
#pragma once

#include <cstdint>

// Page (sector) 0-11: its absolute address, or 0 for a larger number.
uint32_t stm32_flash_getpageaddr(uint32_t page);
// Page 0-11: its size in bytes, or 0 for a larger number.
uint32_t stm32_flash_getpagesize(uint32_t page);
uint32_t stm32_flash_getnumpages();

// True when every word of the page reads 0xFFFFFFFF; false above page 11.
bool stm32_flash_ispageerased(uint32_t page);

// Erases one page with 32-bit parallelism, interrupts masked throughout.
// Returns whether the page reads back erased; false above page 11.
bool stm32_flash_erasepage(uint32_t page);

// Programs count bytes from data at addr, interrupts masked: 32-bit words
// while the address is word-aligned and 4 bytes remain, then half-words,
// each read back. False when count or addr is odd, the range leaves the
// flash array, the internal oscillator is off, or a location does not read
// back as written (an attempt to set a bit included); bytes before the
// failing one stay programmed.
bool stm32_flash_write(uint32_t addr, const void *data, uint32_t count);

// true: unlocks the controller now and keeps it unlocked across writes and
// erases until false is given, which locks it again.
void stm32_flash_keep_unlocked(bool set);

// True for 3000 ms after the last erase started or ended.
bool stm32_flash_recent_erase();

// The services the control and filter blocks need from the rest of the
// system, gathered in one place: the internal errors and float helpers of
// the core (included from their own headers), the millisecond clock (the
// vehicle installs the board's at start-up; tests drive their own), status
// texts to the ground stations (through the status-text sink, and counted)
// and the zero-filled start-up allocator. All functions are reentrant and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_Math.hpp"

namespace HK_ControlSupport {

// Milliseconds since boot, from the installed clock source; 0 until one is
// installed.
uint32_t millis();

// Installs the clock source read by millis(). `source` is kept (a plain
// function living for the whole run); nullptr uninstalls it. Called once at
// start-up, or by a test to drive time by hand.
void set_millis_source(uint32_t (*source)());

// Sends a status text of severity error to the ground stations, formatted
// from `fmt` (one %u) and `value`, through the status-text sink; each text
// is also counted and the last one kept in text_tally().
void send_text_error(const char *fmt, uint32_t value);
struct TextTally {
    uint32_t count;
    const char *last_fmt;
    uint32_t last_value;
};
const TextTally &text_tally();

// Zero-filled allocation from the heap; nullptr when it fails. Used only
// at start-up and when a filter bank grows. release() frees it (nullptr is
// ignored).
void *alloc_zeroed(size_t bytes);
void release(void *ptr);

// Replaces the allocator behind alloc_zeroed() (nullptr restores the
// heap's). Its memory must be freeable by release(). For tests that make
// an allocation fail.
void set_allocator(void *(*allocator)(size_t bytes));

} // namespace HK_ControlSupport

// The few services the control and filter blocks need from the rest of the
// system, gathered in one place: reporting an internal error, the float
// helpers with the system's zero tolerance, and the millisecond clock.
//
// Every filter, shaping function, S-curve and PID reports unusable input
// through invalid_arguments() and NaN clamps through constrain_nan(), so
// the blocks depend on one narrow seam rather than on the error store
// itself. The clock is read through millis(); the slew limiter is its only
// user. All functions are reentrant and may be called from any thread.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace HK_ControlSupport {

// Single-precision pi, as every control block uses it.
static constexpr float PI_F = 3.1415927f;

// Records the internal error "invalid arguments" raised at source line
// `line`. Never stops the system; the caller falls back to its neutral
// behaviour.
void invalid_arguments(uint16_t line);

// Records the internal error "cnstring_nan" raised at source line `line`.
void constrain_nan(uint16_t line);

// What has been reported so far: the count of each kind and the line of
// the last report. Read by the vehicle's error report and by tests.
struct ErrorTally {
    uint32_t invalid_arguments;
    uint32_t constrain_nan;
    uint16_t last_line;
};
const ErrorTally &error_tally();

// Sends a status text of severity error to the ground station, formatted
// from `fmt` (one %u) and `value`. The last one is kept in the tally.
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

// Replaces the allocator behind alloc_zeroed() (nullptr restores calloc).
// For tests that make an allocation fail.
void set_allocator(void *(*allocator)(size_t bytes));

// Milliseconds since boot, from the installed clock source; 0 until one is
// installed.
uint32_t millis();

// Installs the clock source read by millis(). `source` is kept (it must be
// a plain function living for the whole run); nullptr uninstalls it.
// Called once at start-up, or by a test to drive time by hand.
void set_millis_source(uint32_t (*source)());

// The three-way test of the system: positive when >= FLT_EPSILON, negative
// when <= -FLT_EPSILON, zero when the magnitude is below FLT_EPSILON.
inline bool is_positive(float v) { return v >= FLT_EPSILON; }
inline bool is_negative(float v) { return v <= -FLT_EPSILON; }
inline bool is_zero(float v) { return fabsf(v) < FLT_EPSILON; }
inline bool is_equal(float a, float b) { return fabsf(a - b) < FLT_EPSILON; }

// Square root that gives 0 where the result would be NaN.
inline float safe_sqrt(float v)
{
    const float r = sqrtf(v);
    return std::isnan(r) ? 0.0f : r;
}

// Clamps v to [low, high]: below low gives low, else above high gives
// high. A NaN input raises "cnstring_nan" at `line` and gives the middle
// of the range.
inline float constrain_float(float v, float low, float high, uint16_t line)
{
    if (std::isnan(v)) {
        constrain_nan(line);
        return (low + high) * 0.5f;
    }
    if (v < low) {
        return low;
    }
    if (v > high) {
        return high;
    }
    return v;
}

// Low-pass coefficient dt/(dt + 1/(2 pi cutoff)): 1 for a zero cutoff, 0
// for a zero dt; a negative dt or cutoff raises "invalid arguments" at
// `line` and gives 1 (no filtering).
float calc_lowpass_alpha_dt(float dt_s, float cutoff_hz, uint16_t line);

} // namespace HK_ControlSupport

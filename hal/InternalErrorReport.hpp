#pragma once
// HK_HAL::InternalErrorReport: how code below the core (the board port,
// storage, the file systems) raises an internal error without depending on
// the record that keeps them (core/internal_error/HK_InternalError), which
// sits above it. The kinds are defined here so that both sides name them
// alike; the record's names and text stay with the record.
//
// The core's record installs its handlers during static construction, so
// they are in place before any board code runs; in a program without the
// core, reports are dropped. The board installs the sink of its persistent
// data here at start-up, and the record copies each error into it.
//
// Context: raise() and stack_overflow() from any thread or interrupt, as
// the handlers allow (HK_InternalError takes no lock); the set_ calls at
// start-up only.

#include "hal/HK_InternalErrorSink.hpp"

#include <cstdint>

namespace HK_HAL {

// One bit per kind of internal error. The comment is the name the record
// prints for it.
enum class InternalErrorKind : uint32_t {
    mapfailure = 1U << 0,         // "mapfailure"
    miss_struct = 1U << 1,        // "miss_struct"
    write_mssfmt = 1U << 2,       // "write_mssfmt"
    many_deletes = 1U << 3,       // "many_deletes"
    bad_getfile = 1U << 4,        // "bad_getfile"
    panic = 1U << 5,              // "panic"
    flush_no_sem = 1U << 6,       // "flush_no_sem"
    bad_curr_blk = 1U << 7,       // "bad_curr_blk"
    blkcnt_bad = 1U << 8,         // "blkcnt_bad"
    dq_failure = 1U << 9,         // "dq_failure"
    cnstring_nan = 1U << 10,      // "cnstring_nan"
    watchdog_rst = 1U << 11,      // "watchdog_rst"
    iomcu_reset = 1U << 12,       // "iomcu_reset"
    iomcu_fail = 1U << 13,        // "iomcu_fail"
    spi_fail = 1U << 14,          // "spi_fail"
    main_loop_stk = 1U << 15,     // "main_loop_stk"
    gcs_bad_link = 1U << 16,      // "gcs_bad_link"
    bitmask_range = 1U << 17,     // "bitmask_range"
    gcs_offset = 1U << 18,        // "gcs_offset"
    i2c_isr = 1U << 19,           // "i2c_isr"
    flow_of_ctrl = 1U << 20,      // "flow_of_ctrl"
    sfs_recursion = 1U << 21,     // "sfs_recursion"
    bad_rotation = 1U << 22,      // "bad_rotation"
    stack_ovrflw = 1U << 23,      // "stack_ovrflw"
    imu_reset = 1U << 24,         // "imu_reset"
    gpio_isr = 1U << 25,          // "gpio_isr"
    mem_guard = 1U << 26,         // "mem_guard"
    dma_fail = 1U << 27,          // "dma_fail"
    params_restored = 1U << 28,   // "params_restored"
    invalid_arguments = 1U << 29, // "invalid arguments"
};

class InternalErrorReport {
public:
    // Records kind with a source line (or another 16-bit detail).
    typedef void (*error_fn)(InternalErrorKind kind, uint16_t line);
    // Handles the overflow of the named thread's stack.
    typedef void (*stack_overflow_fn)(const char *thread_name);

    // Installs the record's handlers (null drops reports).
    static void set_handlers(error_fn error, stack_overflow_fn stack_overflow);
    // Installs the board's persistent-data sink (borrowed; null: none).
    static void set_sink(HK_InternalErrorSink *sink);
    static HK_InternalErrorSink *sink() { return _sink; }

    static void raise(InternalErrorKind kind, uint16_t line);
    static void stack_overflow(const char *thread_name);

private:
    static error_fn _error;
    static stack_overflow_fn _stack_overflow;
    static HK_InternalErrorSink *_sink;
};

} // namespace HK_HAL

// Raises internal error `kind` with the caller's source line, from code
// below the core.
#define HK_HAL_INTERNAL_ERROR(kind)                                                                \
    HK_HAL::InternalErrorReport::raise(HK_HAL::InternalErrorKind::kind,                            \
                                       static_cast<uint16_t>(__LINE__))

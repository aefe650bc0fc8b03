#include "core/internal_error/HK_InternalError.hpp"

#include <cstddef>

#include "hal/Util.hpp"

namespace {

// Printed names, indexed by bit number.
const char *const ERROR_NAMES[HK_InternalError::NUM_KINDS] = {
    "mapfailure",    "miss_struct",   "write_mssfmt",  "many_deletes",    "bad_getfile",
    "panic",         "flush_no_sem",  "bad_curr_blk",  "blkcnt_bad",      "dq_failure",
    "cnstring_nan",  "watchdog_rst",  "iomcu_reset",   "iomcu_fail",      "spi_fail",
    "main_loop_stk", "gcs_bad_link",  "bitmask_range", "gcs_offset",      "i2c_isr",
    "flow_of_ctrl",  "sfs_recursion", "bad_rotation",  "stack_ovrflw",    "imu_reset",
    "gpio_isr",      "mem_guard",     "dma_fail",      "params_restored", "invalid arguments",
};

} // namespace

const char *HK_InternalError::name_of_bit(uint8_t bit)
{
    return bit < NUM_KINDS ? ERROR_NAMES[bit] : nullptr;
}

void HK_InternalError::error(error_t e, uint16_t line)
{
    _last_line.store(line, std::memory_order_relaxed);
    _errors.fetch_or(static_cast<uint32_t>(e), std::memory_order_relaxed);
    _count.fetch_add(1, std::memory_order_relaxed);
    save_to_persistent();
}

namespace {
// Constant-initialised, so it is usable from the first instruction and from
// interrupts without a construction guard.
HK_InternalError internal_error_instance;
} // namespace

HK_InternalErrorSink *HK_InternalError::sink() const
{
    if (_sink != nullptr || this != &internal_error_instance) {
        return _sink;
    }
    return HK_HAL::InternalErrorReport::sink();
}

void HK_InternalError::save_to_persistent()
{
    HK_InternalErrorSink *const out = sink();
    if (out == nullptr) {
        return;
    }
    // An interrupt raising another error between our read and our store
    // would leave its newer copy overwritten by ours; store again until the
    // copy matches what is current, so the last store is never stale.
    uint32_t mask;
    uint32_t count;
    do {
        mask = errors();
        count = this->count();
        out->save_internal_errors(mask, static_cast<uint16_t>(count), last_error_line());
    } while (mask != errors() || count != this->count());
}

void HK_InternalError::errors_as_string(char *buffer, uint16_t length) const
{
    if (buffer == nullptr || length == 0) {
        return;
    }
    buffer[0] = '\0';
    const uint32_t mask = errors();
    size_t used = 0;
    for (uint8_t bit = 0; bit < NUM_KINDS && used < length; bit++) {
        if ((mask & (1U << bit)) == 0) {
            continue;
        }
        const int n = HK_HAL::Util::snprintf(buffer + used, length - used, used == 0 ? "%s" : ",%s",
                                             ERROR_NAMES[bit]);
        if (n <= 0) {
            break;
        }
        used += size_t(n);
    }
}

void HK_InternalError::stack_overflow(const char *thread_name)
{
    error(error_t::stack_ovrflw, static_cast<uint16_t>(__LINE__));
    const char *name = thread_name != nullptr ? thread_name : "";
    HK_InternalErrorSink *const out = sink();
    if (out == nullptr) {
        return;
    }
    if (!_thread_name_saved.exchange(true)) {
        char short_name[4] = {0, 0, 0, 0};
        for (uint8_t i = 0; i < 4 && name[i] != '\0'; i++) {
            short_name[i] = name[i];
        }
        out->save_fault_thread_name(short_name);
    }
    out->save_fault_type(FAULT_TYPE_STACK_OVERFLOW);
    if (!out->is_armed()) {
        // The name is cut so that the newline always fits.
        char message[48];
        HK_HAL::Util::snprintf(message, sizeof(message), "stack overflow %.31s\n", name);
        out->panic(message);
    }
}

namespace {
void report_error(HK_HAL::InternalErrorKind kind, uint16_t line)
{
    internal_error_instance.error(kind, line);
}

void report_stack_overflow(const char *thread_name)
{
    internal_error_instance.stack_overflow(thread_name);
}

// Code below the core raises into this record from static construction
// on; no board code runs before that.
const bool reports_installed =
    (HK_HAL::InternalErrorReport::set_handlers(&report_error, &report_stack_overflow), true);
} // namespace

namespace HK {
HK_InternalError &internalerror()
{
    return internal_error_instance;
}
} // namespace HK

extern "C" void HK_stack_overflow(const char *thread_name)
{
    HK::internalerror().stack_overflow(thread_name);
}

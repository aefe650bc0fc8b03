#include "core/control/HK_ControlSupport.hpp"

#include <cstdlib>

namespace HK_ControlSupport {

namespace {
ErrorTally tally;
uint32_t (*millis_source)() = nullptr;
TextTally texts;
void *(*allocator_fn)(size_t) = nullptr;
} // namespace

void send_text_error(const char *fmt, uint32_t value)
{
    texts.count++;
    texts.last_fmt = fmt;
    texts.last_value = value;
}

const TextTally &text_tally()
{
    return texts;
}

void *alloc_zeroed(size_t bytes)
{
    if (allocator_fn != nullptr) {
        return allocator_fn(bytes);
    }
    return calloc(1, bytes);
}

void release(void *ptr)
{
    free(ptr);
}

void set_allocator(void *(*allocator)(size_t bytes))
{
    allocator_fn = allocator;
}

void invalid_arguments(uint16_t line)
{
    tally.invalid_arguments++;
    tally.last_line = line;
}

void constrain_nan(uint16_t line)
{
    tally.constrain_nan++;
    tally.last_line = line;
}

const ErrorTally &error_tally()
{
    return tally;
}

uint32_t millis()
{
    return millis_source != nullptr ? millis_source() : 0;
}

void set_millis_source(uint32_t (*source)())
{
    millis_source = source;
}

float calc_lowpass_alpha_dt(float dt_s, float cutoff_hz, uint16_t line)
{
    // NaN or infinite arguments are as unusable as negative ones.
    if (!std::isfinite(dt_s) || !std::isfinite(cutoff_hz) || is_negative(dt_s) ||
        is_negative(cutoff_hz)) {
        invalid_arguments(line);
        return 1.0f;
    }
    if (is_zero(cutoff_hz)) {
        return 1.0f;
    }
    if (is_zero(dt_s)) {
        return 0.0f;
    }
    const float rc_s = 1.0f / (2.0f * PI_F * cutoff_hz);
    return dt_s / (dt_s + rc_s);
}

} // namespace HK_ControlSupport

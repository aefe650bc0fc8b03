/*
 * Keeps a clock source, an allocator and a tally of error texts as file-level state, consulted on
 * each call so that a newly installed function takes effect at once.
 */
#include "core/control/HK_ControlSupport.hpp"

#include "hal/StatusTextSink.hpp"

#include <cstdlib>

namespace HK_ControlSupport {

namespace {
constexpr uint8_t SEVERITY_ERROR = 3;
uint32_t (*millis_source)() = nullptr;
TextTally texts;
void *(*allocator_fn)(size_t) = nullptr;
} // namespace

void send_text_error(const char *fmt, uint32_t value)
{
    texts.count++;
    // Only the pointer is kept, so fmt has to outlive the call, as a string literal does.
    texts.last_fmt = fmt;
    texts.last_value = value;
    // Formats are this code's own texts with one %u.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    HK_HAL::StatusTextSink::send(SEVERITY_ERROR, fmt, unsigned(value));
#pragma GCC diagnostic pop
}

const TextTally &text_tally()
{
    return texts;
}

void *alloc_zeroed(size_t bytes)
{
    if (allocator_fn != nullptr) {
        // Nothing clears this memory afterwards, so an installed allocator must return it zeroed.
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

uint32_t millis()
{
    return millis_source != nullptr ? millis_source() : 0;
}

void set_millis_source(uint32_t (*source)())
{
    millis_source = source;
}

} // namespace HK_ControlSupport

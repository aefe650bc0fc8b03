#pragma once
// ExpandingString: a growable text buffer for system text reports (task
// lists, thread and memory reports, the CAN log) that are assembled piece by
// piece and then sent or served as a file.
//
// The heap buffer always holds one byte more than its capacity, so the text
// stays terminated; the bytes past the text are zero after every growth.
// A failed growth is sticky: every later printf() and append() does
// nothing, and the owner checks has_failed_allocation() and drops the
// report. A caller-supplied buffer (set_buffer) is never grown or freed.
//
// Owned by one thread at a time; allocates from the heap, so not for
// interrupt context.

#include <cstdarg>
#include <cstdint>

class ExpandingString {
public:
    ExpandingString() = default;
    ~ExpandingString();
    ExpandingString(const ExpandingString &) = delete;
    ExpandingString &operator=(const ExpandingString &) = delete;

    // Appends text formatted by the system's printing engine, growing as
    // needed. Nothing once failed.
    void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void vprintf(const char *fmt, va_list ap);

    // Appends n bytes of data (or, with data null, reserves them as zeros);
    // false once failed or when the buffer cannot grow.
    bool append(const char *data, uint32_t n);

    // Adopts buf (size bytes, the first `used` of them text) as an external
    // buffer: any heap buffer is freed, the failure flag cleared.
    void set_buffer(char *buf, uint32_t size, uint32_t used);

    // Grows the capacity to capacity*5/4 + 512, or to used + min_extra when
    // that is more; false (and the failure flag set) when it cannot.
    bool expand(uint32_t min_extra);

    // The text (null before anything was added), its length in bytes and
    // the sticky failure flag.
    const char *get_string() const { return _buf; }
    char *get_writeable_string() { return _buf; }
    uint32_t get_length() const { return _used; }
    uint32_t get_capacity() const { return _capacity; }
    bool has_failed_allocation() const { return _allocation_failed; }

private:
    char *_buf = nullptr;
    uint32_t _capacity = 0;
    uint32_t _used = 0;
    bool _allocation_failed = false;
    bool _external_buffer = false;
};

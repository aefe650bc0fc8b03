/*
 * Builds text in a buffer that grows on demand, or in a fixed one lent by the caller. Formatting
 * and appending both write at the used mark and call expand() when room runs out. A failed
 * allocation is remembered and turns later writes into no-ops until set_buffer() clears it; a full
 * external buffer only refuses the write at hand.
 */
#include "hal/ExpandingString.hpp"

#include <cstdlib>
#include <cstring>

#include "hal/Util.hpp"

ExpandingString::~ExpandingString()
{
    if (!_external_buffer) {
        free(_buf);
    }
}

bool ExpandingString::expand(uint32_t min_extra)
{
    if (_external_buffer) {
        return false;
    }
    // Sizes are formed in 64 bits: a request that would wrap the 32-bit
    // capacity fails instead of shrinking the buffer under the text.
    uint64_t new_capacity = uint64_t(_capacity) * 5 / 4 + 512;
    // From capacity 512 with 500 used, the step gives 1152; a request for 2000 more exceeds the
    // 652 left, so the capacity becomes 2500.
    if (min_extra > new_capacity - _used) {
        new_capacity = uint64_t(_used) + min_extra;
    }
    if (new_capacity >= UINT32_MAX) {
        _allocation_failed = true;
        return false;
    }
    char *grown = static_cast<char *>(realloc(_buf, size_t(new_capacity) + 1));
    if (grown == nullptr) {
        _allocation_failed = true;
        return false;
    }
    _buf = grown;
    memset(_buf + _used, 0, size_t(new_capacity) + 1 - _used);
    _capacity = uint32_t(new_capacity);
    return true;
}

void ExpandingString::printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void ExpandingString::vprintf(const char *fmt, va_list ap)
{
    if (_allocation_failed) {
        return;
    }
    if (_used == _capacity && !expand(0)) {
        return;
    }
    while (true) {
        const uint32_t space = _capacity - _used;
        va_list cp;
        // Formatting consumes the argument list, and a second pass may be needed after growing.
        va_copy(cp, ap);
        const int len = HK_HAL::Util::vsnprintf(_buf + _used, space, fmt, cp);
        va_end(cp);
        if (len < 0) {
            return;
        }
        // A length equal to the space does not fit, because the terminator needs a byte too.
        if (uint32_t(len) < space) {
            _used += uint32_t(len);
            return;
        }
        // Did not fit: grow and format again from the start.
        if (!expand(uint32_t(len) + 1)) {
            return;
        }
    }
}

bool ExpandingString::append(const char *data, uint32_t n)
{
    if (_allocation_failed) {
        return false;
    }
    if (_capacity - _used < n && !expand(n)) {
        return false;
    }
    if (data != nullptr && n > 0) {
        memcpy(_buf + _used, data, n);
    }
    _used += n;
    return true;
}

void ExpandingString::set_buffer(char *buf, uint32_t size, uint32_t used)
{
    // Only a heap buffer is released; an earlier external one stays with its owner.
    if (!_external_buffer) {
        free(_buf);
    }
    _buf = buf;
    _capacity = size;
    _used = used;
    _allocation_failed = false;
    _external_buffer = true;
}

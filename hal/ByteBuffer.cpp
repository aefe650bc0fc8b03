/*
 * A ring buffer of bytes over heap or borrowed storage. The writer moves only _tail, through
 * reserve() and commit(), and the reader moves only _head, through peekiovec() or readptr() and
 * then advance(); write() and read() wrap those steps with the copying. Equal indices mean empty,
 * so one byte stays unused and a buffer of 8 holds 7. Resizing and clearing touch both indices and
 * need both sides idle.
 */
#include "hal/ByteBuffer.hpp"

#include <cstdlib>
#include <cstring>

namespace {

void *zero_filled_alloc(size_t size)
{
    return calloc(1, size);
}

} // namespace

ByteBuffer::alloc_fn ByteBuffer::_alloc = zero_filled_alloc;
ByteBuffer::free_fn ByteBuffer::_free = free;

// The two functions must match, and should be set before any buffer allocates: storage is released
// with whatever function is current at that time.
void ByteBuffer::set_allocator(alloc_fn alloc, free_fn release)
{
    _alloc = alloc != nullptr ? alloc : zero_filled_alloc;
    _free = release != nullptr ? release : free;
}

ByteBuffer::ByteBuffer(uint32_t size)
{
    (void)set_size(size);
}

ByteBuffer::ByteBuffer(uint8_t *buf, uint32_t size)
    : _buf(buf), _size(buf != nullptr ? size : 0), _external(true)
{
}

ByteBuffer::~ByteBuffer()
{
    release_storage();
}

void ByteBuffer::release_storage()
{
    // Borrowed storage is only forgotten, never freed.
    if (!_external && _buf != nullptr) {
        _free(_buf);
    }
    _buf = nullptr;
    _size = 0;
}

bool ByteBuffer::set_size(uint32_t size)
{
    if (_external) {
        return false;
    }
    // Waiting data is dropped even when the size stays the same.
    clear();
    if (size == _size) {
        return true;
    }
    // The old storage goes before the new is requested, so a failed allocation leaves a buffer of
    // size 0.
    release_storage();
    if (size == 0) {
        return true;
    }
    _buf = static_cast<uint8_t *>(_alloc(size));
    if (_buf == nullptr) {
        return false;
    }
    _size = size;
    return true;
}

bool ByteBuffer::set_size_best(uint32_t size)
{
    while (size > 0) {
        if (set_size(size)) {
            return true;
        }
        // Retries with three quarters: 1000, 750, 562 and so on, until size reaches 0. The 64-bit
        // product cannot overflow.
        size = uint32_t(uint64_t(size) * 3U / 4U);
    }
    return false;
}

void ByteBuffer::clear()
{
    _tail.store(0);
    _head.store(0);
}

uint32_t ByteBuffer::available() const
{
    const uint32_t head = _head.load();
    const uint32_t tail = _tail.load();
    // With size 8, head 6 and tail 2 the data wraps: 8 + 2 - 6 = 4 bytes wait.
    return (tail >= head) ? tail - head : _size + tail - head;
}

uint32_t ByteBuffer::space() const
{
    if (_size == 0) {
        return 0;
    }
    const uint32_t head = _head.load();
    const uint32_t tail = _tail.load();
    return (tail >= head) ? _size + head - tail - 1U : head - tail - 1U;
}

bool ByteBuffer::is_empty() const
{
    return _head.load() == _tail.load();
}

// Offers free space without publishing it; the bytes become readable at commit(). With size 8,
// head 3 and tail 6, asking for 4 gives 2 bytes at offset 6 and 2 at offset 0.
uint8_t ByteBuffer::reserve(IoVec vec[2], uint32_t n)
{
    const uint32_t space_now = space();
    const uint32_t len = n < space_now ? n : space_now;
    if (len == 0) {
        return 0;
    }
    const uint32_t tail = _tail.load();
    vec[0].data = _buf + tail;
    const uint32_t to_end = _size - tail;
    if (to_end < len) {
        vec[0].len = to_end;
        vec[1].data = _buf;
        vec[1].len = len - to_end;
        return 2;
    }
    vec[0].len = len;
    return 1;
}

bool ByteBuffer::commit(uint32_t n)
{
    if (n > space()) {
        return false;
    }
    // Returns before the modulo, which would divide by zero in a buffer of size 0.
    if (n == 0) {
        return true;
    }
    _tail.store((_tail.load() + n) % _size);
    return true;
}

uint32_t ByteBuffer::write(const uint8_t *data, uint32_t n)
{
    if (data == nullptr) {
        return 0;
    }
    IoVec vec[2];
    const uint8_t count = reserve(vec, n);
    uint32_t written = 0;
    for (uint8_t i = 0; i < count; i++) {
        memcpy(vec[i].data, data + written, vec[i].len);
        written += vec[i].len;
    }
    (void)commit(written);
    return written;
}

const uint8_t *ByteBuffer::readptr(uint32_t &len) const
{
    const uint32_t head = _head.load();
    const uint32_t tail = _tail.load();
    if (head == tail) {
        len = 0;
        return nullptr;
    }
    // Only the run up to the storage end is offered; wrapped data needs a second call after
    // advance().
    len = ((tail < head) ? _size : tail) - head;
    return _buf + head;
}

uint8_t ByteBuffer::peekiovec(IoVec vec[2], uint32_t n) const
{
    const uint32_t avail = available();
    const uint32_t len = n < avail ? n : avail;
    if (len == 0) {
        return 0;
    }
    uint32_t run = 0;
    const uint8_t *p = readptr(run);
    vec[0].data = const_cast<uint8_t *>(p);
    if (run >= len) {
        vec[0].len = len;
        return 1;
    }
    vec[0].len = run;
    // The first run falls short only when the data wraps, so the rest starts at the beginning of
    // the storage.
    vec[1].data = _buf;
    vec[1].len = len - run;
    return 2;
}

uint32_t ByteBuffer::peekbytes(uint8_t *data, uint32_t n) const
{
    if (data == nullptr) {
        return 0;
    }
    IoVec vec[2];
    const uint8_t count = peekiovec(vec, n);
    uint32_t copied = 0;
    for (uint8_t i = 0; i < count; i++) {
        memcpy(data + copied, vec[i].data, vec[i].len);
        copied += vec[i].len;
    }
    return copied;
}

bool ByteBuffer::advance(uint32_t n)
{
    if (n > available()) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    _head.store((_head.load() + n) % _size);
    return true;
}

uint32_t ByteBuffer::read(uint8_t *data, uint32_t n)
{
    // The head moves only after the copy, so the writer cannot reuse these bytes too early.
    const uint32_t count = peekbytes(data, n);
    (void)advance(count);
    return count;
}

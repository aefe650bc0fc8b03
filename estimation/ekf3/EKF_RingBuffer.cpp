#include "estimation/ekf3/EKF_RingBuffer.hpp"

#include "hal/HK_HAL.hpp"

#include <new>

namespace {

// Records live in the board's ordinary heap (main RAM, zero-filled), apart
// from the cores themselves, which the front end places in fast memory.
// A HAL without a board utility (the benchmark harness) takes them from
// the ordinary allocator.
uint8_t *allocate(size_t bytes)
{
    if (hal.util == nullptr) {
        return new (std::nothrow) uint8_t[bytes]();
    }
    return static_cast<uint8_t *>(hal.util->malloc_type(bytes, HK_HAL::Util::MEM_DMA_SAFE));
}

void release(uint8_t *buffer, size_t bytes)
{
    if (buffer == nullptr) {
        return;
    }
    if (hal.util == nullptr) {
        delete[] buffer;
        return;
    }
    hal.util->free_type(buffer, bytes, HK_HAL::Util::MEM_DMA_SAFE);
}

} // namespace

ekf_ring_buffer::~ekf_ring_buffer()
{
    release(_buffer, size_t(_size) * _elsize);
}

bool ekf_ring_buffer::init(uint8_t size)
{
    release(_buffer, size_t(_size) * _elsize);
    _buffer = nullptr;
    _size = 0;
    reset();
    if (size == 0) {
        return false;
    }
    _buffer = allocate(size_t(size) * _elsize);
    if (_buffer == nullptr) {
        return false;
    }
    _size = size;
    return true;
}

uint32_t ekf_ring_buffer::time_of(uint8_t idx) const
{
    uint32_t t;
    memcpy(&t, &_buffer[size_t(idx) * _elsize], sizeof(t));
    return t;
}

void ekf_ring_buffer::push(const void *element)
{
    if (_buffer == nullptr) {
        return;
    }
    const uint8_t slot = uint8_t((_oldest + _count) % _size);
    memcpy(&_buffer[size_t(slot) * _elsize], element, _elsize);
    if (_count < _size) {
        _count++;
    } else {
        _oldest = uint8_t((_oldest + 1) % _size);
    }
}

bool ekf_ring_buffer::recall(void *element, uint32_t time_ms)
{
    bool success = false;
    while (_count > 0) {
        const uint32_t t = time_of(_oldest);
        const uint32_t age_ms = time_ms - t;
        if (age_ms < MAX_AGE_MS) {
            memcpy(element, &_buffer[size_t(_oldest) * _elsize], _elsize);
            success = true;
        }
        if (int32_t(t - time_ms) > 0) {
            // newer than the horizon: it waits
            break;
        }
        _oldest = uint8_t((_oldest + 1) % _size);
        _count--;
    }
    return success;
}

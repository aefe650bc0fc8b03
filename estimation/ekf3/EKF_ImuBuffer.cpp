/*
 * Keeps a ring of fixed-size records in one flat byte block and moves a pair of indices round it.
 * init() has to succeed before records can go in. After that a push shifts both indices by one
 * slot, so a record becomes the oldest size - 1 pushes after it went in: with size 4, three pushes
 * later.
 */
#include "estimation/ekf3/EKF_ImuBuffer.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/InternalErrorReport.hpp"

#include <new>

namespace {

// Records live in the board's ordinary heap (main RAM, zero-filled), apart
// from the cores themselves, which the front end places in fast memory.
// A HAL without a board utility (the benchmark harness) takes them from
// the ordinary allocator.
uint8_t *allocate(size_t bytes)
{
    // release() makes the same test, so hal.util must not change while a block is held, or memory
    // from new[] would reach free_type.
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

ekf_imu_buffer::~ekf_imu_buffer()
{
    release(_buffer, size_t(_size) * _elsize);
}

bool ekf_imu_buffer::init(uint8_t size)
{
    // Must run before _size is cleared, because the byte count comes from the old size. Nulling
    // the pointer next keeps a failed init from leaving a freed block for the destructor.
    release(_buffer, size_t(_size) * _elsize);
    _buffer = nullptr;
    _size = 0;
    _oldest = _youngest = 0;
    _filled = false;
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

void ekf_imu_buffer::push_youngest_element(const void *element)
{
    if (_buffer == nullptr) {
        HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
        return;
    }
    // With size 4 and youngest 2, the record goes to slot 3 and oldest wraps to 0, which sets the
    // flag; the next push uses slot 0 and moves oldest to 1.
    _youngest = uint8_t((_youngest + 1) % _size);
    memcpy(&_buffer[size_t(_youngest) * _elsize], element, _elsize);
    _oldest = uint8_t((_youngest + 1) % _size);
    if (_oldest == 0) {
        _filled = true;
    }
}

void ekf_imu_buffer::get_oldest_element(void *element)
{
    if (_buffer == nullptr) {
        HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
        memset(element, 0, _elsize);
        return;
    }
    memcpy(element, &_buffer[size_t(_oldest) * _elsize], _elsize);
}

void *ekf_imu_buffer::get(uint8_t index)
{
    // The null test also guards the modulo: _size is 0 without storage, and index % 0 is
    // undefined.
    return _buffer != nullptr ? &_buffer[size_t(index % _size) * _elsize] : nullptr;
}

const void *ekf_imu_buffer::get(uint8_t index) const
{
    return _buffer != nullptr ? &_buffer[size_t(index % _size) * _elsize] : nullptr;
}

void ekf_imu_buffer::reset()
{
    _oldest = _youngest = 0;
    _filled = false;
    if (_buffer != nullptr) {
        memset(_buffer, 0, size_t(_size) * _elsize);
    }
}

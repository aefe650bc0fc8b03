/*
 * Grows an array by adding zeroed chunks and, when needed, enlarging the table of pointers to
 * them. Only the table is reallocated, so elements keep their addresses. Elements are raw memory
 * here: neither constructors nor destructors run.
 */
#include "core/common/HK_ExpandingArray.hpp"

#include <cstdlib>

#include "core/common/HK_MemoryInfo.hpp"

namespace {

// Free heap kept back when growing.
constexpr uint32_t MEMORY_MARGIN = 100;

bool memory_for(uint32_t bytes)
{
    const uint32_t available = hk_available_memory();
    // The first test keeps the unsigned subtraction from wrapping.
    return available >= bytes && available - bytes >= MEMORY_MARGIN;
}

} // namespace

HK_ExpandingArrayGeneric::~HK_ExpandingArrayGeneric()
{
    for (uint16_t i = 0; i < _chunk_count; i++) {
        free(_chunk_ptrs[i]);
    }
    free(_chunk_ptrs);
}

bool HK_ExpandingArrayGeneric::expand(uint16_t num_chunks)
{
    // A table that would be exactly full also grows. From empty, one chunk with an increment of 1
    // gives a table of 2.
    if (uint32_t(_chunk_count) + num_chunks >= _chunk_count_max) {
        const uint32_t new_max = uint32_t(_chunk_count) + num_chunks + _chunk_ptr_increment;
        if (new_max > UINT16_MAX) {
            return false;
        }
        const uint32_t ptrs_bytes = new_max * sizeof(uint8_t *);
        if (!memory_for(ptrs_bytes)) {
            return false;
        }
        // A failed realloc leaves the old table valid, so _chunk_ptrs is replaced only after the
        // null check.
        void *grown = realloc(_chunk_ptrs, ptrs_bytes);
        if (grown == nullptr) {
            return false;
        }
        _chunk_ptrs = static_cast<uint8_t **>(grown);
        _chunk_count_max = static_cast<uint16_t>(new_max);
    }
    for (uint16_t i = 0; i < num_chunks; i++) {
        if (!memory_for(uint32_t(_elem_size) * _chunk_size)) {
            return false;
        }
        uint8_t *chunk = static_cast<uint8_t *>(calloc(_chunk_size, _elem_size));
        if (chunk == nullptr) {
            return false;
        }
        _chunk_ptrs[_chunk_count++] = chunk;
    }
    return true;
}

bool HK_ExpandingArrayGeneric::expand_to_hold(uint16_t num_items)
{
    const uint16_t held = static_cast<uint16_t>(_chunk_count * _chunk_size);
    if (num_items <= held) {
        return true;
    }
    // With chunks of 50 and 50 held, asking for 120 adds 70 / 50 + 1 = 2 chunks. An exact multiple
    // gets one chunk more than it needs.
    return expand(static_cast<uint16_t>((num_items - held) / _chunk_size + 1));
}

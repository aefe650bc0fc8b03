/*
 * Hands out blocks by index from a last-in, first-out free list whose links live inside the free
 * blocks, so the list costs no extra memory.
 */
#include "platform/dronecan/CanardBlockPool.hpp"

#include <string.h>

namespace Canard {

void BlockPool::init(void *memory, size_t size, Lock *lock)
{
    _lock = lock;
    const uintptr_t start = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t aligned = (start + 7U) & ~uintptr_t(7U);
    const size_t skip = size_t(aligned - start);
    // The comparison keeps the subtraction from wrapping. With 4 bytes skipped, 100 bytes give 96
    // / 32 = 3 blocks.
    size_t blocks = size > skip ? (size - skip) / BLOCK_SIZE : 0;
    // Keeps every index below NONE.
    if (blocks > NONE - 1U) {
        blocks = NONE - 1U;
    }
    _base = reinterpret_cast<uint8_t *>(aligned);
    _capacity = uint16_t(blocks);
    _used = 0;
    _peak = 0;
    // Free list threaded through the first two bytes of each free block.
    _free = _capacity > 0 ? 0 : NONE;
    for (uint16_t i = 0; i < _capacity; i++) {
        const uint16_t next = uint16_t(i + 1U) < _capacity ? uint16_t(i + 1U) : NONE;
        memcpy(block(i), &next, sizeof(next));
    }
}

uint16_t BlockPool::allocate()
{
    ScopedLock hold(_lock);
    if (_free == NONE) {
        return NONE;
    }
    const uint16_t index = _free;
    // The link must be read before the block is zeroed.
    memcpy(&_free, block(index), sizeof(_free));
    memset(block(index), 0, BLOCK_SIZE);
    _used++;
    if (_used > _peak) {
        _peak = _used;
    }
    return index;
}

void BlockPool::release(uint16_t index)
{
    // Also ignores NONE. An index must be released once per allocation.
    if (index >= _capacity) {
        return;
    }
    ScopedLock hold(_lock);
    memcpy(block(index), &_free, sizeof(_free));
    _free = index;
    _used--;
}

} // namespace Canard

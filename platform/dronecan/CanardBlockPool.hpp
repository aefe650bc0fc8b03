// The transport's fixed-size block allocator: every queued frame and every
// piece of a transfer being reassembled lives in one 32-byte block of a
// memory area given once at start-up, so nothing is allocated per frame.
//
// Blocks are named by their index (uint16), not by pointer, so their layout
// is the same on the chip and on a 64-bit host. Senders (any thread) and the
// receiving thread allocate from the same pool under their own locks, so the
// pool takes a lock of its own around every allocation and release.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/dronecan/CanardLock.hpp"

namespace Canard {

class BlockPool {
public:
    static constexpr uint32_t BLOCK_SIZE = 32;
    static constexpr uint16_t NONE = 0xFFFFU;

    struct Stats {
        uint16_t capacity; // blocks in the pool
        uint16_t used;     // blocks in use now
        uint16_t peak;     // most blocks ever in use
    };

    // Takes the memory area (any alignment; the part before the first
    // 8-byte boundary and the tail short of a whole block are left unused),
    // up to 65534 blocks. lock may be null (single-threaded use).
    void init(void *memory, size_t size, Lock *lock);

    // A block's index, or NONE when the pool is exhausted. The block's bytes
    // are zero.
    uint16_t allocate();
    void release(uint16_t index);

    // The block's bytes (BLOCK_SIZE of them, 8-byte aligned).
    void *block(uint16_t index) const { return _base + uint32_t(index) * BLOCK_SIZE; }
    template <typename T> T *as(uint16_t index) const { return static_cast<T *>(block(index)); }

    Stats stats() const { return {_capacity, _used, _peak}; }

private:
    uint8_t *_base = nullptr;
    Lock *_lock = nullptr;
    uint16_t _capacity = 0;
    uint16_t _used = 0;
    uint16_t _peak = 0;
    uint16_t _free = NONE;
};

} // namespace Canard

// The heaps' block keeping, shared by the host and the chip kernel: first
// fit over a free list kept in address order, neighbours merged on free,
// an 8-byte header (owning heap, payload size) in front of every block,
// which is how a free finds its heap and a size query its size.
//
// Contract: nothing here locks or checks the calling context; each kernel
// wraps these in its own lock and context checks and turns a refused free
// into its own fatal stop. Heaps are never null here (the kernel resolves
// the default heap first).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/kernel/HK_Kernel.hpp"

namespace hk_heap {

// Why a free was refused.
enum class FreeFault : uint8_t {
    NONE,        // returned to its heap
    BAD_POINTER, // not a block of any heap (or a header overwritten)
    FREED_TWICE, // lies inside a block that is already free
};

bool is_power_of_two(unsigned v);
// Lays a heap over [base, base+size), aligned in to 8 bytes.
void init(memory_heap_t *heap, void *base, size_t size);
// size bytes aligned to align (a power of two, at least 8), or null when
// size is 0 or no free block fits.
void *alloc(memory_heap_t *heap, size_t size, unsigned align);
// Returns p to its heap; on a fault nothing changes.
FreeFault free(void *p);
// Payload bytes of an allocated block.
size_t block_size(const void *p);
// Free bytes, the largest free block and the number of free blocks.
size_t status(const memory_heap_t *heap, size_t *totalp, size_t *largestp);

} // namespace hk_heap

// The heaps' block keeping; see HK_HeapBlocks.hpp.
#include "platform/kernel/HK_HeapBlocks.hpp"

namespace {

// Carves a memory area into blocks and links the free ones through their own headers. init makes
// one free block, alloc cuts a piece out and stamps it with its heap, and free follows that stamp
// back, then joins the piece to free neighbours that touch it. Address order in the list is what
// makes the merge and overlap tests possible.
constexpr uintptr_t HEADER_BYTES = sizeof(memory_heap_block_t);
static_assert(HEADER_BYTES == 8, "the block header is two 32-bit words");
// Smallest free block worth keeping: a header and 8 bytes.
constexpr uintptr_t MIN_FREE_BYTES = HEADER_BYTES + 8;

uintptr_t addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

memory_heap_block_t *block_at(uintptr_t a)
{
    return reinterpret_cast<memory_heap_block_t *>(a);
}

} // namespace

namespace hk_heap {

bool is_power_of_two(unsigned v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

void init(memory_heap_t *heapp, void *base, size_t size)
{
    // Start rounds up and end down: base 0x1003 with size 0x40 gives 0x1008 to 0x1040, 56 bytes
    // managed and 48 of payload.
    const uintptr_t start = (addr(base) + 7u) & ~uintptr_t(7);
    const uintptr_t end = (addr(base) + size) & ~uintptr_t(7);
    heapp->base = reinterpret_cast<uint8_t *>(start);
    heapp->size = end > start ? uint32_t(end - start) : 0;
    heapp->free = nullptr;
    if (heapp->size >= MIN_FREE_BYTES) {
        memory_heap_block_t *b = block_at(start);
        b->next = nullptr;
        b->size = uint32_t(heapp->size - HEADER_BYTES);
        heapp->free = b;
    }
}

void *alloc(memory_heap_t *heap, size_t size, unsigned align)
{
    // Refusing sizes above the heap also keeps the rounding below from wrapping.
    if (size == 0 || size > heap->size) {
        return nullptr;
    }
    const uintptr_t want = (uintptr_t(size) + 7u) & ~uintptr_t(7);
    memory_heap_block_t **link = &heap->free;
    for (memory_heap_block_t *b = heap->free; b != nullptr; link = &b->next, b = b->next) {
        const uintptr_t start = addr(b);
        const uintptr_t end = start + HEADER_BYTES + b->size;
        uintptr_t payload = (start + HEADER_BYTES + align - 1) & ~uintptr_t(align - 1);
        // A gap in front must hold a free block of its own.
        while (payload - HEADER_BYTES != start && payload - HEADER_BYTES - start < MIN_FREE_BYTES) {
            // With start 0x1000 and align 16, payload 0x1010 leaves a gap of 8, too small, so it
            // moves to 0x1020 with a gap of 24.
            payload += align;
        }
        if (payload + want > end) {
            continue;
        }
        // Saved before h is written: with no gap in front h is b, whose next shares a word with
        // heap.
        memory_heap_block_t *next_free = b->next;
        const uintptr_t lead = payload - HEADER_BYTES - start;
        uintptr_t taken = want;
        const uintptr_t tail = end - (payload + want);
        if (tail >= MIN_FREE_BYTES) {
            memory_heap_block_t *t = block_at(payload + want);
            t->next = next_free;
            t->size = uint32_t(tail - HEADER_BYTES);
            next_free = t;
        } else {
            // A tail of 8 bytes has room for a header only, so it joins the block, and block_size
            // reports it too.
            taken += tail;
        }
        if (lead > 0) {
            b->size = uint32_t(lead - HEADER_BYTES);
            b->next = next_free;
        } else {
            *link = next_free;
        }
        memory_heap_block_t *h = block_at(payload - HEADER_BYTES);
        h->heap = heap;
        h->size = uint32_t(taken);
        return reinterpret_cast<void *>(payload);
    }
    return nullptr;
}

FreeFault free(void *p)
{
    if (p == nullptr || (addr(p) & 7u) != 0) {
        return FreeFault::BAD_POINTER;
    }
    memory_heap_block_t *h = block_at(addr(p) - HEADER_BYTES);
    memory_heap_t *heap = h->heap;
    const uintptr_t start = addr(h);
    if (heap == nullptr || start < addr(heap->base) ||
        start + HEADER_BYTES + h->size > addr(heap->base) + heap->size) {
        return FreeFault::BAD_POINTER;
    }
    const uintptr_t end = start + HEADER_BYTES + h->size;
    memory_heap_block_t *prev = nullptr;
    memory_heap_block_t *next = heap->free;
    while (next != nullptr && addr(next) < start) {
        prev = next;
        next = next->next;
    }
    // A free block starting at start itself is found as next; one that has already absorbed it
    // reaches past start as prev.
    if ((next != nullptr && addr(next) < end) ||
        (prev != nullptr && addr(prev) + HEADER_BYTES + prev->size > start)) {
        return FreeFault::FREED_TWICE;
    }
    memory_heap_block_t *b = h;
    b->next = next;
    if (next != nullptr && end == addr(next)) {
        // The absorbed header becomes payload: 32 bytes freed before a free block of 48 give 32 +
        // 8 + 48 = 88.
        b->size += uint32_t(HEADER_BYTES + next->size);
        b->next = next->next;
    }
    // Done after the merge with next, so a block between two free ones leaves a single block, with
    // prev taking the enlarged size.
    if (prev != nullptr && addr(prev) + HEADER_BYTES + prev->size == start) {
        prev->size += uint32_t(HEADER_BYTES + b->size);
        prev->next = b->next;
    } else if (prev != nullptr) {
        prev->next = b;
    } else {
        heap->free = b;
    }
    return FreeFault::NONE;
}

size_t block_size(const void *p)
{
    return block_at(addr(p) - HEADER_BYTES)->size;
}

// Headers are not counted, and a request can fail with total large enough when largest is too
// small.
size_t status(const memory_heap_t *heap, size_t *totalp, size_t *largestp)
{
    size_t total = 0;
    size_t largest = 0;
    size_t fragments = 0;
    for (const memory_heap_block_t *b = heap->free; b != nullptr; b = b->next) {
        total += b->size;
        largest = b->size > largest ? b->size : largest;
        fragments++;
    }
    if (totalp != nullptr) {
        *totalp = total;
    }
    if (largestp != nullptr) {
        *largestp = largest;
    }
    return fragments;
}

} // namespace hk_heap

// Heaps and memory regions of the Cortex-M4F kernel. The heaps are the
// host kernel's: first fit over an address-ordered free list, neighbours
// merged on free, an 8-byte header (owning heap, size) in front of each
// block. Every operation runs under the kernel lock, so threads and the
// switch (which returns the areas of ended heap threads) never meet inside
// a heap. The regions are the linker script's.
#include "platform/kernel/armv7m/HK_ArmCore.hpp"

#if defined(HK_TARGET_ARM)

using namespace hk_arm;

namespace {

constexpr uintptr_t HEADER_BYTES = sizeof(memory_heap_block_t);
// Smallest free block worth keeping: a header and 8 bytes.
constexpr uintptr_t MIN_FREE_BYTES = HEADER_BYTES + 8;
constexpr uint32_t FLASH_BASE = 0x08000000;
constexpr uint32_t FLASH_BYTES = 1024 * 1024;
constexpr uint32_t ISR_STACK_BYTES = 1536;
constexpr uint32_t PROCESS_STACK_BYTES = 7168;

uintptr_t addr(const void *p)
{
    return reinterpret_cast<uintptr_t>(p);
}

memory_heap_block_t *block_at(uintptr_t a)
{
    return reinterpret_cast<memory_heap_block_t *>(a);
}

memory_heap_t *resolve(memory_heap_t *heapp)
{
    return heapp != nullptr ? heapp : &core().default_heap;
}

bool is_power_of_two(unsigned v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

void bad_free()
{
    fatal("chHeapFree: not an allocated heap block (bad pointer, or freed twice)");
}

} // namespace

namespace hk_arm {

void heap_init(memory_heap_t *heapp, void *base, size_t size)
{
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

void *heap_alloc(memory_heap_t *heapp, size_t size, unsigned align)
{
    memory_heap_t *heap = resolve(heapp);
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
            payload += align;
        }
        if (payload + want > end) {
            continue;
        }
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

void heap_free(void *p)
{
    if (p == nullptr || (addr(p) & 7u) != 0) {
        bad_free();
    }
    memory_heap_block_t *h = block_at(addr(p) - HEADER_BYTES);
    memory_heap_t *heap = h->heap;
    const uintptr_t start = addr(h);
    if (heap == nullptr || start < addr(heap->base) ||
        start + HEADER_BYTES + h->size > addr(heap->base) + heap->size) {
        bad_free();
    }
    const uintptr_t end = start + HEADER_BYTES + h->size;
    memory_heap_block_t *prev = nullptr;
    memory_heap_block_t *next = heap->free;
    while (next != nullptr && addr(next) < start) {
        prev = next;
        next = next->next;
    }
    if ((next != nullptr && addr(next) < end) ||
        (prev != nullptr && addr(prev) + HEADER_BYTES + prev->size > start)) {
        bad_free();
    }
    memory_heap_block_t *b = h;
    b->next = next;
    if (next != nullptr && end == addr(next)) {
        b->size += uint32_t(HEADER_BYTES + next->size);
        b->next = next->next;
    }
    if (prev != nullptr && addr(prev) + HEADER_BYTES + prev->size == start) {
        prev->size += uint32_t(HEADER_BYTES + b->size);
        prev->next = b->next;
    } else if (prev != nullptr) {
        prev->next = b;
    } else {
        heap->free = b;
    }
}

} // namespace hk_arm

void chHeapObjectInit(memory_heap_t *heapp, void *base, size_t size)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    heap_init(heapp, base, size);
    chSysRestoreStatusX(sts);
}

void *chHeapAllocAligned(memory_heap_t *heapp, size_t size, unsigned align)
{
    if (!is_power_of_two(align) || align < 8) {
        fatal("chHeapAllocAligned: alignment must be a power of two, at least 8");
    }
    const syssts_t sts = chSysGetStatusAndLockX();
    void *p = heap_alloc(heapp, size, align);
    chSysRestoreStatusX(sts);
    return p;
}

void *chHeapAlloc(memory_heap_t *heapp, size_t size)
{
    return chHeapAllocAligned(heapp, size, 8);
}

void chHeapFree(void *p)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    heap_free(p);
    chSysRestoreStatusX(sts);
}

size_t chHeapGetSize(const void *p)
{
    return block_at(addr(p) - HEADER_BYTES)->size;
}

size_t chHeapStatus(memory_heap_t *heapp, size_t *totalp, size_t *largestp)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const memory_heap_t *heap = resolve(heapp);
    size_t total = 0;
    size_t largest = 0;
    size_t fragments = 0;
    for (const memory_heap_block_t *b = heap->free; b != nullptr; b = b->next) {
        total += b->size;
        largest = b->size > largest ? b->size : largest;
        fragments++;
    }
    chSysRestoreStatusX(sts);
    if (totalp != nullptr) {
        *totalp = total;
    }
    if (largestp != nullptr) {
        *largestp = largest;
    }
    return fragments;
}

size_t chCoreGetStatusX()
{
    return 0;
}

HK_MemoryRegion hk_memory_region(HK_MemoryRegionId id)
{
    const Core &k = core();
    const Layout &l = k.layout;
    if (!k.started) {
        return HK_MemoryRegion{nullptr, 0};
    }
    switch (id) {
    case HK_MemoryRegionId::MAIN_RAM:
        return HK_MemoryRegion{l.main_ram, l.main_ram_bytes};
    case HK_MemoryRegionId::CCM_RAM:
        return HK_MemoryRegion{l.ccm_ram, l.ccm_ram_bytes};
    case HK_MemoryRegionId::FLASH:
        return HK_MemoryRegion{reinterpret_cast<uint8_t *>(FLASH_BASE), FLASH_BYTES};
    case HK_MemoryRegionId::MAIN_HEAP:
        return HK_MemoryRegion{k.default_heap.base, k.default_heap.size};
    case HK_MemoryRegionId::PROCESS_STACK:
        return HK_MemoryRegion{l.process_stack, PROCESS_STACK_BYTES};
    case HK_MemoryRegionId::ISR_STACK:
        return HK_MemoryRegion{l.isr_stack, ISR_STACK_BYTES};
    }
    return HK_MemoryRegion{nullptr, 0};
}

bool hk_memory_region_contains(HK_MemoryRegionId id, const void *addr_p, size_t len)
{
    const HK_MemoryRegion r = hk_memory_region(id);
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr_p);
    const uintptr_t b = reinterpret_cast<uintptr_t>(r.base);
    return r.base != nullptr && a >= b && len <= r.size && a - b <= r.size - len;
}

#endif

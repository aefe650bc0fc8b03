#include "board_port/malloc.hpp"

#include "platform/fat/HK_FatDisk.hpp"

#include <cstring>

namespace {

constexpr size_t DMA_RESERVE_BYTES = 6144;
constexpr uint8_t DMA_RESERVE_ATTEMPTS = 55;
constexpr unsigned ALIGN = 8;
// Largest buffer the FAT file system may ask for (its long-name work area).
constexpr size_t FF_MAX_BYTES = 4096;

memory_heap_t g_ccm_heap;
memory_heap_t g_dma_heap;
bool g_ccm_ready;
bool g_dma_ready;
size_t g_dma_reserve_size;

memory_heap_t *ccm_heap()
{
    return g_ccm_ready ? &g_ccm_heap : nullptr;
}

memory_heap_t *dma_heap()
{
    return g_dma_ready ? &g_dma_heap : nullptr;
}

// One attempt on one heap; heap null means "not set up" except for the
// main heap, which the kernel always has.
void *try_heap(memory_heap_t *heap, bool is_main, size_t size)
{
    if (heap == nullptr && !is_main) {
        return nullptr;
    }
    return chHeapAllocAligned(heap, size, ALIGN);
}

size_t free_bytes(memory_heap_t *heap)
{
    size_t total = 0;
    (void)chHeapStatus(heap, &total, nullptr);
    return total;
}

} // namespace

void malloc_init()
{
    g_ccm_ready = false;
    g_dma_ready = false;
    g_dma_reserve_size = 0;
    const HK_MemoryRegion ccm = hk_memory_region(HK_MemoryRegionId::CCM_RAM);
    if (ccm.base != nullptr && ccm.size > 0) {
        chHeapObjectInit(&g_ccm_heap, ccm.base, ccm.size);
        g_ccm_ready = true;
    }
    size_t size = DMA_RESERVE_BYTES;
    for (uint8_t attempt = 0; attempt < DMA_RESERVE_ATTEMPTS && size >= ALIGN; attempt++) {
        void *block = chHeapAllocAligned(nullptr, size, ALIGN);
        if (block != nullptr) {
            chHeapObjectInit(&g_dma_heap, block, size);
            g_dma_ready = true;
            g_dma_reserve_size = size;
            break;
        }
        size = (size * 7 / 8) & ~size_t(ALIGN - 1);
    }
}

void *hk_malloc_flags(size_t size, HK_MemKind kind)
{
    if (size == 0) {
        return nullptr;
    }
    if (kind == HK_MemKind::DMA) {
        if (size > SIZE_MAX - (ALIGN - 1)) {
            return nullptr;
        }
        size = (size + ALIGN - 1) & ~size_t(ALIGN - 1);
    }
    void *p = nullptr;
    switch (kind) {
    case HK_MemKind::NORMAL:
        p = try_heap(nullptr, true, size);
        if (p == nullptr) {
            p = try_heap(ccm_heap(), false, size);
        }
        break;
    case HK_MemKind::DMA:
        p = try_heap(nullptr, true, size);
        break;
    case HK_MemKind::FAST:
        p = try_heap(ccm_heap(), false, size);
        if (p == nullptr) {
            p = try_heap(nullptr, true, size);
        }
        break;
    }
    if (p == nullptr) {
        p = try_heap(dma_heap(), false, size);
    }
    if (p != nullptr) {
        // The whole block, padding included: realloc copies up to the
        // block's recorded size, which must not carry stale bytes.
        memset(p, 0, chHeapGetSize(p));
    }
    return p;
}

void *hk_malloc(size_t size)
{
    return hk_malloc_flags(size, HK_MemKind::NORMAL);
}

void *hk_calloc(size_t n, size_t size)
{
    if (size != 0 && n > SIZE_MAX / size) {
        return nullptr;
    }
    return hk_malloc(n * size);
}

void hk_free(void *p)
{
    if (p != nullptr) {
        chHeapFree(p);
    }
}

void *malloc_dma(size_t size)
{
    return hk_malloc_flags(size, HK_MemKind::DMA);
}

void *malloc_axi_sram(size_t size)
{
    return hk_malloc_flags(size, HK_MemKind::DMA);
}

void *malloc_fastmem(size_t size)
{
    return hk_malloc_flags(size, HK_MemKind::FAST);
}

char *hk_strdup(const char *s)
{
    if (s == nullptr) {
        return nullptr;
    }
    const size_t len = strlen(s);
    char *copy = static_cast<char *>(hk_malloc(len + 1));
    if (copy != nullptr) {
        memcpy(copy, s, len);
    }
    return copy;
}

size_t mem_available()
{
    size_t total = free_bytes(nullptr) + chCoreGetStatusX();
    if (g_ccm_ready) {
        total += free_bytes(&g_ccm_heap);
    }
    if (g_dma_ready) {
        total += free_bytes(&g_dma_heap);
    }
    return total;
}

bool mem_is_dma_safe(const void *addr, size_t len)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if ((a & 1u) != 0) {
        return false;
    }
    const HK_MemoryRegion ram = hk_memory_region(HK_MemoryRegionId::MAIN_RAM);
    if (ram.base == nullptr) {
        return false;
    }
    // 64-bit arithmetic: addr + len must not wrap past the end of memory.
    const uint64_t start = uint64_t(a);
    const uint64_t ram_start = uint64_t(reinterpret_cast<uintptr_t>(ram.base));
    const uint64_t ram_end = ram_start + ram.size;
    return start >= ram_start && start + uint64_t(len) <= ram_end;
}

thread_t *thread_create_alloc(size_t wa_size, const char *name, tprio_t prio, tfunc_t fn, void *arg)
{
    thread_t *tp = chThdCreateFromHeap(nullptr, wa_size, name, prio, fn, arg);
    if (tp == nullptr && g_ccm_ready) {
        tp = chThdCreateFromHeap(&g_ccm_heap, wa_size, name, prio, fn, arg);
    }
    return tp;
}

// The FAT file system's buffers: DMA-capable memory, so the card can be
// read straight into them, or normal memory when that fails; null when
// more is asked than the file system ever needs.
void *ff_memalloc(UINT size)
{
    if (size > FF_MAX_BYTES) {
        return nullptr;
    }
    void *p = malloc_dma(size);
    if (p == nullptr) {
        p = hk_malloc(size);
    }
    return p;
}

void ff_memfree(void *p)
{
    hk_free(p);
}

size_t dma_reserve_size()
{
    return g_dma_reserve_size;
}

HK_HeapId hk_heap_of(const void *p)
{
    if (p == nullptr) {
        return HK_HeapId::OTHER;
    }
    const memory_heap_block_t *hdr = static_cast<const memory_heap_block_t *>(p) - 1;
    if (g_ccm_ready && hdr->heap == &g_ccm_heap) {
        return HK_HeapId::CCM;
    }
    if (g_dma_ready && hdr->heap == &g_dma_heap) {
        return HK_HeapId::DMA_RESERVE;
    }
    if (hk_memory_region_contains(HK_MemoryRegionId::MAIN_HEAP, p, 1)) {
        return HK_HeapId::MAIN;
    }
    return HK_HeapId::OTHER;
}

#if defined(HK_TARGET_ARM)
// The runtime library's reentrant allocation hooks, wrapped at link time.
struct _reent;
extern "C" {
void *__wrap__malloc_r(struct _reent *, size_t size);
void *__wrap__calloc_r(struct _reent *, size_t n, size_t size);
void __wrap__free_r(struct _reent *, void *p);
void *__wrap__realloc_r(struct _reent *, void *p, size_t size);

void *__wrap__malloc_r(struct _reent *, size_t size)
{
    return hk_malloc(size);
}

void *__wrap__calloc_r(struct _reent *, size_t n, size_t size)
{
    return hk_calloc(n, size);
}

void __wrap__free_r(struct _reent *, void *p)
{
    hk_free(p);
}

// The runtime's own realloc would read its allocator's chunk header in
// front of a block that came from these heaps: grow or shrink here.
void *__wrap__realloc_r(struct _reent *, void *p, size_t size)
{
    if (p == nullptr) {
        return hk_malloc(size);
    }
    if (size == 0) {
        hk_free(p);
        return nullptr;
    }
    const size_t old_size = chHeapGetSize(p);
    if (size <= old_size) {
        return p;
    }
    void *q = hk_malloc(size);
    if (q != nullptr) {
        memcpy(q, p, old_size);
        hk_free(p);
    }
    return q;
}
}
#endif

bool hk_heap_status(HK_HeapId heap, size_t &free_bytes_out, size_t &largest)
{
    memory_heap_t *h = nullptr;
    if (heap == HK_HeapId::CCM) {
        h = ccm_heap();
        if (h == nullptr) {
            return false;
        }
    } else if (heap != HK_HeapId::MAIN) {
        return false;
    }
    free_bytes_out = 0;
    largest = 0;
    (void)chHeapStatus(h, &free_bytes_out, &largest);
    return true;
}

// Heaps of the host kernel: the shared block keeping (HK_HeapBlocks) behind
// the kernel calls, each checked for its calling context. A refused free
// stops the run with the reason.
#include "platform/kernel/HK_HeapBlocks.hpp"
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_KernelCore.hpp"

namespace {

// A null heap pointer stands for the kernel's default heap. Allocation and status calls pass
// through here; the two init functions hand their pointer on as it is.
memory_heap_t *resolve(memory_heap_t *heapp)
{
    return heapp != nullptr ? heapp : &hk_core().default_heap;
}

} // namespace

// Same set-up as chHeapObjectInit() but without the thread-context check.
void hk_heap_init(memory_heap_t *heapp, void *base, size_t size)
{
    hk_heap::init(heapp, base, size);
}

void chHeapObjectInit(memory_heap_t *heapp, void *base, size_t size)
{
    hk_require_thread("chHeapObjectInit");
    hk_heap::init(heapp, base, size);
}

void *chHeapAllocAligned(memory_heap_t *heapp, size_t size, unsigned align)
{
    hk_require_thread("chHeapAlloc");
    // Both tests are needed: 4 is a power of two but is below the minimum, while 24 is large
    // enough but not a power of two.
    if (!hk_heap::is_power_of_two(align) || align < 8) {
        hk_kernel_fatal("chHeapAllocAligned", "alignment must be a power of two, at least 8");
    }
    return hk_heap::alloc(resolve(heapp), size, align);
}

void *chHeapAlloc(memory_heap_t *heapp, size_t size)
{
    return chHeapAllocAligned(heapp, size, 8);
}

void chHeapFree(void *p)
{
    hk_require_thread("chHeapFree");
    hk_heap_free(p);
}

// Frees without a context check, which chHeapFree() adds in front. The fault cases have no break,
// so they rely on hk_kernel_fatal() not returning.
void hk_heap_free(void *p)
{
    switch (hk_heap::free(p)) {
    case hk_heap::FreeFault::NONE:
        return;
    case hk_heap::FreeFault::BAD_POINTER:
        hk_kernel_fatal("chHeapFree", "not an allocated heap block (bad pointer, or freed twice)");
    case hk_heap::FreeFault::FREED_TWICE:
        hk_kernel_fatal("chHeapFree", "not an allocated heap block (freed twice)");
    }
}

size_t chHeapGetSize(const void *p)
{
    return hk_heap::block_size(p);
}

size_t chHeapStatus(memory_heap_t *heapp, size_t *totalp, size_t *largestp)
{
    hk_require_running("chHeapStatus");
    return hk_heap::status(resolve(heapp), totalp, largestp);
}

// Reports zero whatever the heaps hold.
size_t chCoreGetStatusX()
{
    return 0;
}

// Heaps and memory regions of the Cortex-M4F kernel. The heaps are the
// host kernel's block keeping (HK_HeapBlocks); every operation runs under
// the kernel lock, so threads and the switch (which returns the areas of
// ended heap threads) never meet inside a heap. The regions are the linker script's.
#include "platform/kernel/HK_HeapBlocks.hpp"
#include "platform/kernel/armv7m/HK_ArmCore.hpp"

#if defined(HK_TARGET_ARM)

using namespace hk_arm;

namespace {

constexpr uint32_t FLASH_BASE = 0x08000000;
constexpr uint32_t FLASH_BYTES = 1024 * 1024;
// The linker layout gives only the base of each stack, so hk_memory_region takes the lengths from
// here; they must agree with the space the linker script reserves.
constexpr uint32_t ISR_STACK_BYTES = 1536;
constexpr uint32_t PROCESS_STACK_BYTES = 7168;

// Null stands for the default heap when allocating or asking for status; heap_init does not come
// through here and needs a real heap object.
memory_heap_t *resolve(memory_heap_t *heapp)
{
    return heapp != nullptr ? heapp : &core().default_heap;
}

} // namespace

namespace hk_arm {

void heap_init(memory_heap_t *heapp, void *base, size_t size)
{
    hk_heap::init(heapp, base, size);
}

void *heap_alloc(memory_heap_t *heapp, size_t size, unsigned align)
{
    return hk_heap::alloc(resolve(heapp), size, align);
}

// Takes no lock itself, so the caller must hold it. A refused pointer ends in fatal, which does
// not return, so chHeapFree then never reaches its unlock.
void heap_free(void *p)
{
    if (hk_heap::free(p) != hk_heap::FreeFault::NONE) {
        fatal("chHeapFree: not an allocated heap block (bad pointer, or freed twice)");
    }
}

} // namespace hk_arm

void chHeapObjectInit(memory_heap_t *heapp, void *base, size_t size)
{
    // Saving the lock state, rather than plainly locking, lets a caller that already holds the
    // lock use this and still hold it afterwards.
    const syssts_t sts = chSysGetStatusAndLockX();
    heap_init(heapp, base, size);
    chSysRestoreStatusX(sts);
}

void *chHeapAllocAligned(memory_heap_t *heapp, size_t size, unsigned align)
{
    // The second test is needed because 1, 2 and 4 are powers of two as well; 24 fails the first.
    if (!hk_heap::is_power_of_two(align) || align < 8) {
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
    return hk_heap::block_size(p);
}

size_t chHeapStatus(memory_heap_t *heapp, size_t *totalp, size_t *largestp)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const size_t fragments = hk_heap::status(resolve(heapp), totalp, largestp);
    chSysRestoreStatusX(sts);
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
    // Until the kernel has started every region is empty, flash included, so
    // hk_memory_region_contains answers false.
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
    // Written without a + len, which could wrap. Testing len against the size first keeps the last
    // subtraction from going below zero: with size 0x100 and offset 0xF0, len 0x10 fits (0xF0 <=
    // 0xF0) and 0x11 does not.
    return r.base != nullptr && a >= b && len <= r.size && a - b <= r.size - len;
}

#endif

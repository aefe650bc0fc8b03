// Heaps, memory regions and threads created from a heap.
#include "tests/platform/kernel/KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace kernel_test;

namespace {

// The free-space sums below are worked out from this size, less 8 bytes of header for each block.
constexpr size_t ARENA_BYTES = 4096;

// A heap laid over the first ARENA_BYTES of the CCM region. Two fixtures alive at once would
// manage the same bytes, so a test makes one, inside its run.
struct HeapFixture {
    memory_heap_t heap;
    uint8_t *arena;

    HeapFixture()
    {
        const HK_MemoryRegion ccm = hk_memory_region(HK_MemoryRegionId::CCM_RAM);
        arena = ccm.base;
        chHeapObjectInit(&heap, arena, ARENA_BYTES);
    }
    size_t free_total()
    {
        size_t total = 0;
        chHeapStatus(&heap, &total, nullptr);
        return total;
    }
};

} // namespace

TEST(KernelHeap, AllocationSizesAlignmentAndFailure)
{
    run_main([] {
        HeapFixture f;
        const size_t empty_free = f.free_total();
        // An empty heap is one free block, whose header takes 8 bytes: 4096 - 8 = 4088.
        EXPECT_EQ(empty_free, ARENA_BYTES - 8);

        struct Case {
            size_t size;
            unsigned align;
            bool fits;
            size_t recorded; // chHeapGetSize
        };
        // Sizes are rounded up to a multiple of 8, so 100 is recorded as 104, and the 64-byte
        // alignment does not show in the recorded size. A request for 4096 fails because only 4088
        // bytes are free.
        const Case cases[] = {
            {0, 8, false, 0}, // nothing to give
            {1, 8, true, 8},  // rounded up to 8
            {5, 8, true, 8},
            {8, 8, true, 8},
            {9, 8, true, 16},
            {100, 64, true, 104},
            {ARENA_BYTES, 8, false, 0}, // more than the heap holds
        };
        for (const Case &c : cases) {
            void *p = chHeapAllocAligned(&f.heap, c.size, c.align);
            EXPECT_EQ(p != nullptr, c.fits) << "size " << c.size;
            if (p == nullptr) {
                continue;
            }
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << "size " << c.size;
            EXPECT_EQ(chHeapGetSize(p), c.recorded) << "size " << c.size;
            EXPECT_TRUE(hk_memory_region_contains(HK_MemoryRegionId::CCM_RAM, p, c.size));
            chHeapFree(p);
            // Each block is freed before the next case, so the total must be back at 4088. This
            // also covers any gap left in front of an aligned block.
            EXPECT_EQ(f.free_total(), empty_free) << "size " << c.size << " not merged back";
        }
    });
}

TEST(KernelHeap, FreeMergesNeighboursInAnyOrder)
{
    run_main([] {
        HeapFixture f;
        void *a = chHeapAlloc(&f.heap, 64);
        void *b = chHeapAlloc(&f.heap, 64);
        void *c = chHeapAlloc(&f.heap, 64);
        // Filling the blocks to their last byte shows that the usable size does not reach into the
        // next block's header, which the frees below depend on.
        memset(a, 1, 64);
        memset(b, 2, 64);
        memset(c, 3, 64);
        // The middle block goes first, while both its neighbours are in use, so its hole has
        // nothing to merge with.
        chHeapFree(b);
        size_t total = 0;
        size_t largest = 0;
        EXPECT_EQ(chHeapStatus(&f.heap, &total, &largest), 2u); // b's hole and the tail
        // Each allocation costs 64 bytes plus an 8-byte header, 72 in all, which leaves 4096 - 8 -
        // 216 = 3872 in the tail.
        EXPECT_EQ(largest, ARENA_BYTES - 8 - 3 * 72);
        chHeapFree(a);
        // Freeing a joins it with b's hole; freeing c then closes the gap between that hole and
        // the tail, leaving one block.
        chHeapFree(c);
        EXPECT_EQ(chHeapStatus(&f.heap, &total, &largest), 1u);
        EXPECT_EQ(largest, ARENA_BYTES - 8);
    });
}

TEST(KernelHeap, FullHeapFailsAndAnotherHeapStillServes)
{
    run_main([] {
        HeapFixture f;
        size_t largest = 0;
        chHeapStatus(&f.heap, nullptr, &largest);
        // Asking for the largest free size takes the only block whole, so even 8 bytes more must
        // fail.
        void *all = chHeapAlloc(&f.heap, largest);
        ASSERT_NE(all, nullptr);
        EXPECT_EQ(chHeapAlloc(&f.heap, 8), nullptr);
        void *main_block = chHeapAlloc(nullptr, 100); // the default heap
        ASSERT_NE(main_block, nullptr);
        EXPECT_TRUE(hk_memory_region_contains(HK_MemoryRegionId::MAIN_HEAP, main_block, 100));
        chHeapFree(main_block);
        chHeapFree(all);
    });
}

TEST(KernelHeap, DefaultHeapAndRegions)
{
    run_main([] {
        const HK_MemoryRegion ram = hk_memory_region(HK_MemoryRegionId::MAIN_RAM);
        const HK_MemoryRegion heap = hk_memory_region(HK_MemoryRegionId::MAIN_HEAP);
        const HK_MemoryRegion flash = hk_memory_region(HK_MemoryRegionId::FLASH);
        EXPECT_EQ(ram.size, 128u * 1024);
        EXPECT_EQ(hk_memory_region(HK_MemoryRegionId::CCM_RAM).size, 64u * 1024);
        EXPECT_EQ(flash.size, 1024u * 1024);
        // Flash starts out erased, with every bit set; both ends are sampled.
        EXPECT_EQ(flash.base[0], 0xFF);
        EXPECT_EQ(flash.base[flash.size - 1], 0xFF);
        // The default heap runs up to the end of main RAM.
        EXPECT_EQ(heap.base + heap.size, ram.base + ram.size);
        size_t total = 0;
        chHeapStatus(nullptr, &total, nullptr);
        EXPECT_EQ(total, heap.size - 8);
        EXPECT_EQ(chCoreGetStatusX(), 0u);
        // The chip's fixed addresses mean nothing here.
        EXPECT_NE(reinterpret_cast<uintptr_t>(ram.base), 0x20000000u);

        struct Case {
            HK_MemoryRegionId id;
            // Relative to main RAM, 131072 bytes long: offset 131068 with length 4 ends on the
            // last byte, and length 5 goes one past it.
            ptrdiff_t offset; // from the region's base
            size_t len;
            bool inside;
        };
        const Case cases[] = {
            {HK_MemoryRegionId::MAIN_RAM, 0, 1, true},
            {HK_MemoryRegionId::MAIN_RAM, 128 * 1024 - 4, 4, true},
            {HK_MemoryRegionId::MAIN_RAM, 128 * 1024 - 4, 5, false}, // runs past the end
            {HK_MemoryRegionId::MAIN_RAM, -1, 1, false},
            {HK_MemoryRegionId::MAIN_RAM, 0, 128 * 1024 + 1, false},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(hk_memory_region_contains(c.id, ram.base + c.offset, c.len), c.inside)
                << "offset " << c.offset << " len " << c.len;
        }
        // Stacks of the static area are filled with the pattern.
        const HK_MemoryRegion isr = hk_memory_region(HK_MemoryRegionId::ISR_STACK);
        EXPECT_EQ(isr.base[0], HK_STACK_FILL_BYTE);
        EXPECT_EQ(isr.base[isr.size - 1], HK_STACK_FILL_BYTE);
    });
}

TEST(KernelHeap, ThreadFromHeapReturnsItsAreaWhenItEnds)
{
    run_main([] {
        HeapFixture f;
        const size_t before = f.free_total();
        // Static because the thread function captures nothing; set to false by hand so that a
        // repeated test starts afresh.
        static bool ran;
        ran = false;
        // One priority below the main thread, so the worker cannot run until main sleeps and the
        // checks before that see it unstarted.
        thread_t *tp = chThdCreateFromHeap(
            &f.heap, 1024, "worker", NORMALPRIO - 1, [](void *) { ran = true; }, nullptr);
        ASSERT_NE(tp, nullptr);
        EXPECT_STREQ(tp->name, "worker");
        EXPECT_EQ(tp->wasize, 1024u);
        // The thread_t sits at the top of the working area and the stack lies below it, down to
        // wabase.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(tp) - tp->wabase, ptrdiff_t(1024 - sizeof(thread_t)));
        EXPECT_EQ(tp->wabase[0], HK_STACK_FILL_BYTE);
        EXPECT_LT(f.free_total(), before);
        chThdSleep(10); // it runs and ends
        EXPECT_TRUE(ran);
        chThdSleep(1); // the kernel takes its area back
        EXPECT_EQ(f.free_total(), before);
        // Too large for the heap: null, nothing leaked.
        EXPECT_EQ(chThdCreateFromHeap(
                      &f.heap, ARENA_BYTES * 2, "big", NORMALPRIO, [](void *) {}, nullptr),
                  nullptr);
        // The refused request asked for 8192 bytes of a 4096-byte heap and must leave the free
        // total as it was.
        EXPECT_EQ(f.free_total(), before);
    });
}

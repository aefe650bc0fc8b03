// The board's allocator: kinds of memory, the order the heaps are tried
// in, zero fill, the DMA-safe address check and the realloc operations.
#include "board_port/Util.hpp"
#include "board_port/malloc.hpp"
#include "platform/fat/HK_FatDisk.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Runs fn on the kernel stand-in's main thread with the heaps set up.
void on_board(const std::function<void()> &fn)
{
    // The heaps belong to this kernel run, so each test does its allocating and freeing inside fn.
    // malloc_init comes first because fn allocates straight away.
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] {
        malloc_init();
        fn();
    });
}

bool all_zero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// Takes the main heap until it is empty; returns the blocks.
std::vector<void *> exhaust_main_heap()
{
    std::vector<void *> blocks;
    // Halving the size fills the gaps the larger blocks leave: once no 4096-byte block fits, 2048
    // is tried, and so on down to 8. Stopping at the first failure would leave room for the small
    // requests that follow. The blocks stay the caller's to free.
    for (size_t size = 4096; size >= 8; size /= 2) {
        for (;;) {
            void *p = chHeapAllocAligned(nullptr, size, 8);
            if (p == nullptr) {
                break;
            }
            blocks.push_back(p);
        }
    }
    return blocks;
}

TEST(Malloc, SizesKindsAndZeroFill)
{
    on_board([] {
        // A zero size gives null from the allocators and not a pointer to an empty block, so
        // callers can't read null as exhaustion alone.
        EXPECT_EQ(hk_malloc(0), nullptr);
        EXPECT_EQ(malloc_dma(0), nullptr);
        EXPECT_EQ(hk_calloc(SIZE_MAX / 2, 4), nullptr); // product overflows

        // The block field is the size rounded up to a multiple of 8: 5 becomes 8, 17 becomes 24,
        // 100 becomes 104 and 9 becomes 16.
        struct Case {
            void *(*alloc)(size_t);
            size_t size;
            size_t block;
            HK_HeapId heap;
        };
        const Case cases[] = {
            {&hk_malloc, 5, 8, HK_HeapId::MAIN},        {&malloc_dma, 5, 8, HK_HeapId::MAIN},
            {&malloc_dma, 17, 24, HK_HeapId::MAIN},     {&malloc_fastmem, 100, 104, HK_HeapId::CCM},
            {&malloc_axi_sram, 9, 16, HK_HeapId::MAIN},
        };
        for (const Case &c : cases) {
            // Dirty a block first so zero fill is seen on reuse.
            void *dirty = hk_malloc(c.block);
            // The whole block is dirtied, rounding bytes included, and freed at once so that the
            // next allocation from the same heap can land on it.
            memset(dirty, 0xA5, c.block);
            hk_free(dirty);
            void *p = c.alloc(c.size);
            ASSERT_NE(p, nullptr) << c.size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            EXPECT_EQ(chHeapGetSize(p), c.block) << c.size;
            // The check runs over the rounded block and not just the requested size, so a 5-byte
            // request must have all 8 bytes cleared.
            EXPECT_TRUE(all_zero(p, c.block)) << c.size;
            EXPECT_EQ(hk_heap_of(p), c.heap) << c.size;
            hk_free(p);
        }
        // Freeing null must be harmless, as cleanup code may pass a pointer that was never filled.
        hk_free(nullptr);

        char *copy = hk_strdup("Trakon");
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, "Trakon");
        hk_free(copy);
        EXPECT_EQ(hk_strdup(nullptr), nullptr);
    });
}

TEST(Malloc, FullMainHeapFallsBackByKind)
{
    on_board([] {
        EXPECT_EQ(dma_reserve_size(), 6144u);
        // The fallbacks show only when the main heap has nothing left, so this has to come before
        // the allocations below.
        std::vector<void *> blocks = exhaust_main_heap();
        // With main RAM gone the two kinds part ways: normal memory may come from the core-coupled
        // heap, while a DMA request must stay within DMA's reach and so draws on the reserve.
        void *normal = hk_malloc(100);
        void *dma = malloc_dma(100);
        EXPECT_EQ(hk_heap_of(normal), HK_HeapId::CCM);
        EXPECT_EQ(hk_heap_of(dma), HK_HeapId::DMA_RESERVE);
        EXPECT_TRUE(mem_is_dma_safe(dma, 100));
        EXPECT_FALSE(mem_is_dma_safe(normal, 100));
        // FAT buffers: DMA-capable while it lasts, never above 4096 bytes.
        EXPECT_EQ(ff_memalloc(4097), nullptr);
        // Of the reserve's 6144 bytes, 104 went to the rounded 100-byte request and 4096 go here.
        // At most 1944 remain, which is why the next 4096-byte DMA request fails.
        void *ff = ff_memalloc(4096);
        EXPECT_EQ(hk_heap_of(ff), HK_HeapId::DMA_RESERVE);
        EXPECT_EQ(malloc_dma(4096), nullptr); // reserve spent
        void *ff2 = ff_memalloc(4096);        // normal memory then
        EXPECT_EQ(hk_heap_of(ff2), HK_HeapId::CCM);
        ff_memfree(ff);
        ff_memfree(ff2);
        hk_free(normal);
        hk_free(dma);
        // Measured after the other four blocks are back, so the rise checked below comes from the
        // exhausted blocks alone.
        const size_t before = mem_available();
        for (void *p : blocks) {
            // These blocks were taken straight from the kernel heap, so they go back the same way.
            chHeapFree(p);
        }
        EXPECT_GT(mem_available(), before);
    });
}

TEST(Malloc, DmaSafeRanges)
{
    on_board([] {
        const HK_MemoryRegion ram = hk_memory_region(HK_MemoryRegionId::MAIN_RAM);
        const HK_MemoryRegion ccm = hk_memory_region(HK_MemoryRegionId::CCM_RAM);
        // One past the last byte of main RAM; a range may end here but not beyond.
        uint8_t *const end = ram.base + ram.size;
        struct Case {
            const void *addr;
            size_t len;
            bool safe;
        };
        // A range passes when its start is suitably aligned and all of it lies in main RAM. In the
        // SIZE_MAX row, end - 8 plus the length wraps to end - 9, which looks in range, so a check
        // that merely adds and compares would wrongly accept it.
        const Case cases[] = {
            {ram.base, 16, true},
            {ram.base + 64, ram.size - 64, true},  // up to the very end
            {ram.base + 64, ram.size - 63, false}, // one past it
            {ram.base + 1, 4, false},              // odd address
            {end - 8, SIZE_MAX, false},            // addr + len would wrap in 32 bits
            {ccm.base, 4, false},                  // core-coupled
            {ccm.base + ccm.size - 4, 4, false},
            {nullptr, 4, false},
            {ram.base - 8, 4, false}, // below main RAM
        };
        for (const Case &c : cases) {
            EXPECT_EQ(mem_is_dma_safe(c.addr, c.len), c.safe)
                << static_cast<const void *>(c.addr) << " +" << c.len;
        }
    });
}

TEST(Malloc, SeparateHeapRealloc)
{
    on_board([] {
        ChibiOS::Util util;
        EXPECT_EQ(util.allocate_heap_memory(0), nullptr);
        // The separate heap lives inside one block of the ordinary allocator. It must outlive
        // everything allocated from it and is handed back with hk_free near the end.
        void *heap = util.allocate_heap_memory(1024);
        ASSERT_NE(heap, nullptr);
        EXPECT_EQ(util.heap_realloc(nullptr, nullptr, 0, 16), nullptr);

        // A null old pointer makes the realloc a plain allocation.
        uint8_t *p = static_cast<uint8_t *>(util.heap_realloc(heap, nullptr, 0, 20));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // The bytes count from 1, so none of them can be mistaken for zero fill.
        for (int i = 0; i < 20; i++) {
            p[i] = uint8_t(i + 1);
        }
        struct Case {
            size_t new_size;
            size_t kept; // bytes of the old contents that survive
        };
        // The steps build on each other. Growing to 40 keeps all 20 bytes, shrinking to 12 drops
        // the last 8, and growing to 100 can bring back just those 12.
        const Case cases[] = {{40, 20}, {12, 12}, {100, 12}};
        for (const Case &c : cases) {
            // Read before the call, because a successful realloc gives up the old block and p must
            // not be used afterwards.
            const size_t old_block = chHeapGetSize(p);
            // The old size passed is deliberately not the block's real one. The results below hold
            // only if the copy length comes from the heap's own record and not from 9999.
            uint8_t *q = static_cast<uint8_t *>(util.heap_realloc(heap, p, 9999, c.new_size));
            ASSERT_NE(q, nullptr) << c.new_size;
            for (size_t i = 0; i < c.kept && i < 20; i++) {
                EXPECT_EQ(q[i], uint8_t(i + 1)) << c.new_size << " " << i;
            }
            // Beyond the copied part the new block is zero.
            const size_t copied = old_block < c.new_size ? old_block : c.new_size;
            EXPECT_TRUE(all_zero(q + copied, chHeapGetSize(q) - copied)) << c.new_size;
            p = q;
        }
        // A block the heap cannot give leaves the old one in place.
        EXPECT_EQ(util.heap_realloc(heap, p, 100, 4096), nullptr);
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(util.heap_realloc(heap, p, 100, 0), nullptr); // frees

        void *s = util.std_realloc(nullptr, 10);
        ASSERT_NE(s, nullptr);
        memset(s, 7, 10);
        // Ten bytes take a 16-byte block with rounding to 8, so index 9 is the last byte written
        // and index 16 the first one past the old block, where zero fill must begin.
        uint8_t *t = static_cast<uint8_t *>(util.std_realloc(s, 30));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t[9], 7);
        EXPECT_EQ(t[16], 0);
        EXPECT_EQ(util.std_realloc(t, 0), nullptr);
        hk_free(heap);

        struct TypeCase {
            HK_HAL::Util::Memory_Type type;
            HK_HeapId heap;
        };
        const TypeCase types[] = {
            {HK_HAL::Util::MEM_DMA_SAFE, HK_HeapId::MAIN},
            {HK_HAL::Util::MEM_FAST, HK_HeapId::CCM},
            {HK_HAL::Util::MEM_DMA_SAFE_ALT, HK_HeapId::MAIN},
        };
        for (const TypeCase &c : types) {
            void *m = util.malloc_type(33, c.type);
            // Each type is matched to the heap it should come from while there is still room; both
            // DMA-safe types land in the main heap. The block is freed with the same size and type
            // it was asked for.
            EXPECT_EQ(hk_heap_of(m), c.heap) << int(c.type);
            util.free_type(m, 33, c.type);
        }
        util.free_type(nullptr, 0, HK_HAL::Util::MEM_FAST);
    });
}

} // namespace

// The board's memory allocator over three kernel heaps: the main heap
// (main RAM, reachable by DMA), the core-coupled heap (64 KB, fast, not
// reachable by DMA) and a DMA reserve of up to 6144 bytes taken from the
// main heap at start, kept for DMA-capable requests once the main heap is
// exhausted. Every block is zero-filled and 8-byte aligned; every failure
// is a null pointer.
//
// The firmware calls these by their own names (hk_malloc, hk_calloc,
// hk_free ...). On the chip the runtime library's allocation hooks are
// wrapped at link time onto them; the host build wraps nothing, so the
// simulator, the test runner and the host runtime keep the host's malloc
// and cannot eat the simulated main heap.
//
// Thread-safe (the kernel heaps are), thread context only.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstddef>
#include <cstdint>

// Kinds of memory for hk_malloc_flags.
enum class HK_MemKind : uint8_t {
    NORMAL = 0, // main heap, then core-coupled, then the DMA reserve
    DMA = 1,    // rounded up to 8 bytes; main heap, then the DMA reserve
    FAST = 2,   // core-coupled, then main heap, then the DMA reserve
};

// Sets up the core-coupled heap over all of core-coupled RAM and takes the
// DMA reserve from the main heap (6144 bytes, cut to 7/8 and retried up to
// 55 times when that fails). Call once at start-up, before any allocation.
void malloc_init();

void *hk_malloc_flags(size_t size, HK_MemKind kind);
// Normal memory; null for size 0.
void *hk_malloc(size_t size);
// hk_malloc(n * size); null when the product overflows.
void *hk_calloc(size_t n, size_t size);
// Returns p to its heap; null is ignored.
void hk_free(void *p);
void *malloc_dma(size_t size);
void *malloc_axi_sram(size_t size);
void *malloc_fastmem(size_t size);
// A copy of s in normal memory; null when s is null or memory runs out.
char *hk_strdup(const char *s);
// Free bytes of the main heap, the core memory not yet handed to a heap,
// the core-coupled heap and the DMA reserve.
size_t mem_available();
// True when [addr, addr + len) lies in main RAM and addr is even: memory
// the DMA controllers can reach. Computed without 32-bit wrap-around.
bool mem_is_dma_safe(const void *addr, size_t len);
// A thread whose working area comes from the main heap, or the
// core-coupled heap when that fails; null on failure.
thread_t *thread_create_alloc(size_t wa_size, const char *name, tprio_t prio, tfunc_t fn,
                              void *arg);
// The FAT file system's buffers (ff_memalloc, ff_memfree, declared with
// the file system) are allocated here too.

// Which heap a block of this allocator came from (tests and reports).
enum class HK_HeapId : uint8_t { MAIN, CCM, DMA_RESERVE, OTHER };
// Free bytes and largest free block of the main heap (MAIN) or the
// core-coupled heap (CCM); false for another heap or one not set up.
bool hk_heap_status(HK_HeapId heap, size_t &free_bytes, size_t &largest);

// Bytes of the DMA reserve taken at start-up (0 before malloc_init).
size_t dma_reserve_size();
HK_HeapId hk_heap_of(const void *p);

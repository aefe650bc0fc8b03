// Compile-time checks on the kernel records, built in both builds so that
// the firmware-visible kernel header is known to compile for the chip too.
#include "platform/kernel/HK_Kernel.hpp"

static_assert(sizeof(sysinterval_t) == 2, "kernel intervals are 16-bit counts of 1 µs ticks");
static_assert(sizeof(systime_t) == 2, "the system counter is the 16-bit 1 MHz timer");
static_assert(sizeof(systimestamp_t) == 8, "time stamps are 64-bit µs");
static_assert(sizeof(memory_heap_block_t) == 8, "heap block headers are two 32-bit words");
static_assert(alignof(thread_t) == 8 && sizeof(thread_t) % 8 == 0,
              "thread records keep the stack below them 8-byte aligned");
static_assert(EVENT_MASK(15) == 0x8000u, "event bit 15 is 0x8000");

// The Cortex-M4F kernel's scheduler core, shared by the kernel calls
// (HK_ArmCalls.cpp), the heaps (HK_ArmHeap.cpp), the system timer
// (HK_ArmTimer.cpp) and the start-up code. Not for firmware code.
//
// Threads run in thread mode on the process stack; interrupts and the
// switch itself run on the main (interrupt) stack. A switch is PendSV at the
// lowest priority: it stacks r4-r11 and, when the thread used the FPU, the
// high FPU registers (the low half is stacked lazily by the processor), then
// picks the next thread. The kernel lock is BASEPRI at KERNEL_BASEPRI, which
// masks PendSV and every interrupt that may call the kernel.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"

#include <cstdint>

namespace hk_arm {

// Interrupt priorities, upper four bits of the 8-bit field. 0 and 1 are
// above the kernel lock (they must not call the kernel); the rest are
// masked by it.
constexpr uint8_t PRIO_BITS = 4;
constexpr uint8_t KERNEL_LOCK_PRIORITY = 2;
constexpr uint32_t KERNEL_BASEPRI = uint32_t(KERNEL_LOCK_PRIORITY) << (8 - PRIO_BITS);
constexpr uint8_t SYSTIMER_PRIORITY = 8;
constexpr uint8_t PENDSV_PRIORITY = 15;

// Per-thread state the firmware does not see, placed in the working area
// just below the thread record (thread_t::host points at it).
struct ThreadExt {
    uint32_t *sp;            // saved stack pointer while switched out
    virtual_timer_t timeout; // sleeps and wait limits
};

// The memories, from the linker script.
struct Layout {
    uint8_t *main_ram;
    uint32_t main_ram_bytes;
    uint8_t *ccm_ram;
    uint32_t ccm_ram_bytes;
    uint8_t *isr_stack;
    uint8_t *process_stack;
    uint8_t *heap_base;
    uint32_t heap_bytes;
};

struct Core {
    thread_t *current = nullptr;
    thread_t *reg_first = nullptr;
    thread_t *reg_last = nullptr;
    virtual_timer_t *timers = nullptr; // armed timers by (due, seq)
    uint64_t back_seq = 1ull << 62;
    uint64_t front_seq = 1ull << 62;
    uint64_t timer_seq = 0;
    uint32_t stale_unlocks = 0;
    uint32_t switches = 0;
    thread_t *idle = nullptr;
    HK_KernelHooks hooks{};
    memory_heap_t default_heap{};
    Layout layout{};
    bool started = false;
};

Core &core();

// --- processor ----------------------------------------------------------
inline uint32_t get_basepri()
{
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
inline void set_basepri(uint32_t v)
{
    __asm volatile("msr basepri, %0\n isb" ::"r"(v) : "memory");
}
inline uint32_t get_ipsr()
{
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
inline bool in_isr()
{
    return get_ipsr() != 0;
}
inline bool locked()
{
    return get_basepri() != 0;
}
void pend_switch();

// --- scheduling ---------------------------------------------------------
inline ThreadExt *ext_of(thread_t *tp)
{
    return static_cast<ThreadExt *>(tp->host);
}
// Makes tp ready; front puts it ahead of its equals. Pends a switch when
// it outranks the running thread. Lock held.
void make_ready(thread_t *tp, bool front);
// The best ready thread (highest priority, first among equals), or null.
thread_t *pick();
// The caller stops running in state until woken. Lock held; returns with
// the lock held.
void block_current(uint8_t state);
// Switches at once when a ready thread outranks the caller (thread, lock
// held) or pends the switch (interrupt).
void reschedule_s();
// Wakes a waiting tp with msg, disarming its timeout. Lock held.
void wake(thread_t *tp, msg_t msg);
void arm_timeout(thread_t *tp, uint64_t usec);
// tp's wait limit passed: it leaves its wait with MSG_TIMEOUT. Lock held.
void expire(thread_t *tp);
[[noreturn]] void exit_current(msg_t msg);
// Builds a thread in wa; does not reschedule.
thread_t *create_thread(void *wa, size_t size, tprio_t prio, tfunc_t fn, void *arg,
                        const char *name, bool from_heap);
[[noreturn]] void fatal(const char *reason);

// --- time (HK_ArmTimer.cpp) ----------------------------------------------
// Starts the 1 MHz system counter and its alarm.
void timer_start();
// 64-bit µs now. Lock held.
uint64_t now_us();
uint16_t counter16();
// Re-programs the alarm for the first armed timer. Lock held.
void timer_reprogram();
// Runs the due timers; called by the alarm interrupt. Lock held.
void timer_serve();
void timer_insert(virtual_timer_t *vtp, uint64_t due);
void timer_remove(virtual_timer_t *vtp);

// --- heaps (HK_ArmHeap.cpp) ----------------------------------------------
void heap_init(memory_heap_t *heapp, void *base, size_t size);
void *heap_alloc(memory_heap_t *heapp, size_t size, unsigned align);
void heap_free(void *p);

// --- start --------------------------------------------------------------
// Initialises the kernel on the calling code's stack: the caller becomes
// the main thread on the process stack, the idle thread is created and the
// system timer starts. Called once by the reset handler, after RAM is set
// up and before the static constructors.
void kernel_start(const Layout &layout);

} // namespace hk_arm

// The host kernel's scheduler core, shared by the kernel calls
// (HK_KernelCalls.cpp), the heaps (HK_KernelHeap.cpp) and the host API
// (HK_HostKernel.cpp). Not for firmware or simulator code.
//
// One CPU token: `current` is the context (a kernel thread's, or the idle
// context on the caller's own stack) allowed to run firmware code; every
// other kernel thread is a switched-out fiber (HK_Fiber.hpp) on the same
// host thread. Only the token holder runs at all, so kernel state needs no
// lock of its own. The inbox (host posts) and the stop flag are the only
// state touched from other host threads.
#pragma once

#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_EventQueue.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Host side of one kernel thread (or of the idle loop).
struct HK_HostThread {
    thread_t *tp = nullptr;  // the firmware-visible record
    bool saved_lock = false; // kernel lock state while switched out
    bool exited = false;
    void *sp = nullptr;         // saved stack pointer while switched out
    void *fake_stack = nullptr; // the sanitizer's fake stack while switched out
    uint8_t *stack = nullptr;   // host stack (mmap), filled with 0x55
    uint32_t stack_size = 0;
    uint32_t stack_hwm = 0;     // lowest offset of the host stack seen in use
    bool ran_since_scan = true; // had the CPU since stack_hwm was measured
    bool scanned = false;       // stack_hwm has been measured at least once
    uint64_t scan_us = 0;       // virtual time of that measurement
    jmp_buf exit_jmp;           // where a parked thread leaves at shutdown
    tfunc_t fn = nullptr;
    void *arg = nullptr;
    bool timeout_armed = false;  // a timeout entry is in the event queue
    uint64_t timeout_handle = 0; // its handle in the event queue
    bool fault_pending = false;
    HK_FaultKind fault_kind = HK_FaultKind::HARD_FAULT;
    uint32_t fault_address = 0;
    uint32_t fault_lr = 0;

    HK_HostThread() = default;
    HK_HostThread(const HK_HostThread &) = delete;
    HK_HostThread &operator=(const HK_HostThread &) = delete;
};

class HK_KernelCore {
public:
    // The simulated memories, and the layout of the static part of main
    // RAM: the interrupt stack, the process stack (the main thread's), then
    // the main thread's record.
    static constexpr uint32_t MAIN_RAM_BYTES = 128 * 1024;
    static constexpr uint32_t CCM_RAM_BYTES = 64 * 1024;
    static constexpr uint32_t FLASH_BYTES = 1024 * 1024;
    static constexpr uint32_t ISR_STACK_BYTES = 1536;
    static constexpr uint32_t PROCESS_STACK_BYTES = 7168;
    static constexpr uint32_t PROCESS_STACK_OFFSET = ISR_STACK_BYTES;
    static constexpr uint32_t MAIN_RECORD_OFFSET = PROCESS_STACK_OFFSET + PROCESS_STACK_BYTES;

    using Item = HK_QueueItem;
    using Entry = HK_QueueEntry;
    using Key = HK_EventQueue::Key;

    // --- state -----------------------------------------------------------
    bool running = false;
    bool in_isr = false;
    bool isr_locked = false;
    bool locked = false;
    bool finish = false;     // the run ends at the next chance
    bool stop_begun = false; // Options::on_stop has been started
    HK_HostKernel::RunResult stop_result = HK_HostKernel::RunResult::STOPPED;
    bool shutting_down = false;
    HK_HostKernel::RunResult result = HK_HostKernel::RunResult::STOPPED;
    HK_HostKernel::Options opts;
    uint64_t now = 0;                // virtual µs
    uint32_t clock_read_ns = 0;      // fraction of a µs charged by clock reads
    uint64_t back_seq = 1ull << 62;  // order of threads made ready
    uint64_t front_seq = 1ull << 62; // order of preempted threads (go first)
    std::vector<thread_t *> ready;
    thread_t *reg_first = nullptr;
    thread_t *reg_last = nullptr;
    std::vector<std::unique_ptr<HK_HostThread>> threads;
    std::vector<void *> reap;           // heap working areas of ended threads
    std::vector<HK_HostThread *> ended; // ended threads whose stacks to unmap
    HK_HostThread idle;
    thread_t idle_record{};
    HK_HostThread *current = nullptr;
    HK_HostThread *switch_from = nullptr;    // the context the last switch left
    const void *idle_stack_bottom = nullptr; // the caller's stack, as the sanitizer sees it
    size_t idle_stack_size = 0;
    HK_EventQueue queue;
    std::function<void()> main_fn;
    jmp_buf idle_jmp;
    std::string halt_reason;
    uint32_t stale_unlocks = 0;
    HK_KernelHooks hooks{};

    // Host input and stop requests (the only cross-thread state).
    std::mutex inbox_mutex;
    std::condition_variable inbox_cv;
    std::vector<std::pair<const char *, HK_HostKernel::EventFn>> inbox;
    bool inbox_open = false;
    std::atomic<bool> inbox_pending{false};
    std::atomic<bool> stop_requested{false};

    // Pacing against the wall clock.
    float speedup = 0.0f;
    uint64_t pace_wall_base_us = 0;
    uint64_t pace_virt_base_us = 0;

    // Memory regions and the default heap.
    uint8_t *main_ram = nullptr;
    uint8_t *ccm_ram = nullptr;
    uint8_t *flash = nullptr;
    uint32_t main_static_bytes = 0;
    memory_heap_t default_heap{};

    // Trace.
    bool trace_on = false;
    FILE *trace_file = nullptr;
    bool trace_close = false;
    std::string trace_text;

    // --- scheduling ------------------------------------------------------
    thread_t *self() const { return current->tp; }
    static HK_HostThread *host_of(thread_t *tp) { return static_cast<HK_HostThread *>(tp->host); }
    // Makes tp ready; front puts it ahead of the ready threads of its
    // priority (a preempted thread continues before its equals).
    void make_ready(thread_t *tp, bool front);
    // The highest-priority ready thread, first in order among equals.
    thread_t *pick() const;
    // Hands the token to next and waits until it comes back.
    void switch_to(HK_HostThread *next);
    // The context switch itself; returns when prev runs again (never when
    // prev has exited).
    void fiber_switch(HK_HostThread *prev, HK_HostThread *next);
    // What a context does first after a switch into it.
    void fiber_arrived(HK_HostThread *self_host);
    // The calling thread stops running in state; returns when woken.
    void block_current(uint8_t state);
    // Switches to a ready thread of higher priority than the caller's.
    void preempt_check();
    // A scheduling point: runs due events (unless locked or in an
    // interrupt) and then preempt_check().
    void schedule_point();
    // Wakes tp with msg, dropping its pending timeout.
    void wake(thread_t *tp, msg_t msg);
    void arm_timeout(thread_t *tp, uint64_t usec);
    void disarm_timeout(thread_t *tp);
    // Sleeps the caller for usec (thread context, unlocked or S-class).
    void sleep_us(uint64_t usec);
    [[noreturn]] void exit_current();
    // The run is to end for reason (the duration, a stop request): at
    // once, or after Options::on_stop when one is set (see there).
    void end_run(HK_HostKernel::RunResult reason);
    // Takes in a stop request made since the last look.
    void take_stop_request()
    {
        if (stop_requested.load(std::memory_order_relaxed) && stop_requested.exchange(false)) {
            end_run(HK_HostKernel::RunResult::STOPPED);
        }
    }

    // --- time and events -------------------------------------------------
    void charge_clock_read();
    Key insert(uint64_t due, Entry entry);
    // Runs every queue entry due by now, in interrupt context. Inline for
    // the common case of every scheduling point: nothing to do.
    void dispatch_due()
    {
        if (inbox_pending.load(std::memory_order_acquire) || !ended.empty() ||
            (!queue.empty() && queue.first_due() <= now)) {
            dispatch_pending();
        }
    }
    void dispatch_pending();
    void run_entry(const Entry &e);
    void drain_inbox();
    void consume(uint64_t usec);
    // Returns what ended threads held: heap working areas and host stacks. Called by the next token
    // holder, never the ender.
    void reap_ended();

    // --- faults and halting ----------------------------------------------
    void deliver_fault(HK_HostThread *h);
    [[noreturn]] void halt(const char *reason);

    // --- threads ---------------------------------------------------------
    thread_t *create_thread(void *wa, size_t size, tprio_t prio, tfunc_t fn, void *arg,
                            const char *name, bool from_heap);
    void update_stack_mirror(thread_t *tp);

    // --- trace -----------------------------------------------------------
    void trace(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    static const char *name_of(const thread_t *tp);

    // --- run -------------------------------------------------------------
    // One step of the idle work, done by whichever thread holds the token
    // while no thread is ready: wait for (or pace to) the next event,
    // advance time to it and run what is due.
    void idle_step();
    HK_HostKernel::RunResult idle_loop();
    bool pace_until(uint64_t due);
    void setup_regions();
    void release_regions();
    void shutdown();
};

// The one core. A plain object rather than a function-local static: every
// kernel call reaches it, and the guard of a local static costs a check
// (and on i386 a PIC thunk) each time.
extern HK_KernelCore hk_core_instance;
inline HK_KernelCore &hk_core()
{
    return hk_core_instance;
}

// Context checks: stop with a clear message when a call is made where it
// is not allowed.
// Inline: every kernel call makes one, and only a failing one needs more
// than a few loads.
[[noreturn]] void hk_kernel_fatal(const char *call, const char *why);
// Stops with the message that fits the context call was made in.
[[noreturn]] void hk_context_fatal(const char *call, bool lock_needed);

inline void hk_require_running(const char *call)
{
    if (__builtin_expect(!hk_core().running, 0)) {
        hk_kernel_fatal(call, "the kernel is not running");
    }
}

// Thread context with the lock in the state the call needs.
inline void hk_require_thread_with_lock(const char *call, bool lock_needed)
{
    const HK_KernelCore &k = hk_core();
    if (__builtin_expect(!k.running || k.in_isr || k.locked != lock_needed || k.current == &k.idle,
                         0)) {
        hk_context_fatal(call, lock_needed);
    }
}

inline void hk_require_thread(const char *call) // thread, lock not held
{
    hk_require_thread_with_lock(call, false);
}

inline void hk_require_thread_locked(const char *call) // S-class
{
    hk_require_thread_with_lock(call, true);
}

inline void hk_require_i_class(const char *call) // lock held or interrupt
{
    const HK_KernelCore &k = hk_core();
    if (__builtin_expect(!k.running || (!k.in_isr && !k.locked), 0)) {
        hk_require_running(call);
        hk_kernel_fatal(call, "needs the kernel lock or an interrupt handler");
    }
}

// Heap internals used at start-up.
void hk_heap_init(memory_heap_t *heapp, void *base, size_t size);
// chHeapFree without the context check (the kernel frees ended threads' areas).
void hk_heap_free(void *p);

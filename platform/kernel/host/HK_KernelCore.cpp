// Scheduler core of the host kernel: the CPU token, the ready list, the
// virtual-time queue, interrupt dispatch, the idle loop and shutdown.
#include "platform/kernel/host/HK_KernelCore.hpp"
#include "platform/kernel/host/HK_Fiber.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <emmintrin.h>
#include <sys/mman.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// A clock read costs this much virtual time, so that ten reads make one µs.
constexpr uint32_t CLOCK_READ_COST_NS = 100;

// Longest wall-clock wait of the idle loop before it looks at the stop flag
// again (a signal handler can set the flag but cannot wake the loop).
constexpr auto IDLE_POLL = std::chrono::milliseconds(20);

constexpr uint32_t MAIN_RAM_BYTES = HK_KernelCore::MAIN_RAM_BYTES;
constexpr uint32_t CCM_RAM_BYTES = HK_KernelCore::CCM_RAM_BYTES;
constexpr uint32_t FLASH_BYTES = HK_KernelCore::FLASH_BYTES;
constexpr uint32_t PROCESS_STACK_BYTES = HK_KernelCore::PROCESS_STACK_BYTES;
constexpr uint32_t PROCESS_STACK_OFFSET = HK_KernelCore::PROCESS_STACK_OFFSET;
constexpr uint32_t MAIN_RECORD_OFFSET = HK_KernelCore::MAIN_RECORD_OFFSET;
constexpr uint32_t MIN_HEAP_BYTES = 1024;

// Host stacks: firmware working areas are far too small for host code
// (and the sanitizers), so each host stack is this many times larger.
constexpr uint32_t HOST_STACK_SCALE = 128;
constexpr uint32_t HOST_STACK_MIN_BYTES = 256 * 1024;
constexpr uint32_t HOST_STACK_MAX_BYTES = 4 * 1024 * 1024;

// Shortest virtual time between two measurements of one thread's host
// stack (see update_stack_mirror): the stack figures the board reads are at
// most this old.
constexpr uint64_t STACK_SCAN_PERIOD_US = 1000 * 1000;

uint64_t wall_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint8_t *map_region(uint32_t size, uint8_t fill)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        hk_kernel_fatal("start", "cannot map the simulated memory");
    }
    memset(p, fill, size);
    return static_cast<uint8_t *>(p);
}

// Returns a host stack. Frames abandoned on it (a thread taken down at
// shutdown) leave the sanitizer's poison behind, which must not greet the
// next mapping at the same address.
void unmap_stack(uint8_t *stack, uint32_t size)
{
#ifdef __SANITIZE_ADDRESS__
    __asan_unpoison_memory_region(stack, size);
#endif
    munmap(stack, size);
}

void main_entry(void *)
{
    HK_KernelCore &k = hk_core();
    k.main_fn();
    if (k.opts.stop_when_main_returns && !k.finish) {
        k.finish = true;
        k.result = HK_HostKernel::RunResult::MAIN_RETURNED;
        k.trace("main returned");
    }
}

const char *result_name(HK_HostKernel::RunResult r)
{
    switch (r) {
    case HK_HostKernel::RunResult::MAIN_RETURNED:
        return "main returned";
    case HK_HostKernel::RunResult::DURATION_REACHED:
        return "duration reached";
    case HK_HostKernel::RunResult::STOPPED:
        return "stopped";
    case HK_HostKernel::RunResult::HALTED:
        return "halted";
    }
    return "?";
}

} // namespace

HK_KernelCore hk_core_instance;

void hk_kernel_fatal(const char *call, const char *why)
{
    fprintf(stderr, "kernel: %s: %s\n", call, why);
    fflush(stderr);
    abort();
}

void hk_context_fatal(const char *call, bool lock_needed)
{
    const HK_KernelCore &k = hk_core();
    hk_require_running(call);
    if (k.in_isr) {
        hk_kernel_fatal(call, "called from an interrupt handler (thread context only)");
    }
    if (k.locked != lock_needed) {
        hk_kernel_fatal(call, lock_needed ? "called without the kernel lock"
                                          : "called with the kernel lock held");
    }
    hk_kernel_fatal(call, "called from host code outside a kernel thread");
}

// ---------------------------------------------------------------------------
// Scheduling
// ---------------------------------------------------------------------------

void HK_KernelCore::make_ready(thread_t *tp, bool front)
{
    tp->state = HK_THREAD_READY;
    tp->ready_seq = front ? --front_seq : ++back_seq;
    ready.push_back(tp);
}

thread_t *HK_KernelCore::pick() const
{
    thread_t *best = nullptr;
    for (thread_t *tp : ready) {
        if (best == nullptr || tp->prio > best->prio ||
            (tp->prio == best->prio && tp->ready_seq < best->ready_seq)) {
            best = tp;
        }
    }
    return best;
}

void HK_KernelCore::switch_to(HK_HostThread *next)
{
    HK_HostThread *prev = current;
    if (next != &idle) {
        auto it = std::find(ready.begin(), ready.end(), next->tp);
        if (it == ready.end()) {
            hk_kernel_fatal("switch", "the next thread is not ready");
        }
        ready.erase(it);
    }
    if (next == prev) {
        next->tp->state = HK_THREAD_CURRENT;
        return;
    }
    if (trace_on) {
        trace("switch %s -> %s", name_of(prev->tp), name_of(next->tp));
    }
    prev->saved_lock = locked;
    locked = next->saved_lock;
    next->tp->state = HK_THREAD_CURRENT;
    next->ran_since_scan = true;
    current = next;
    fiber_switch(prev, next);
    if (shutting_down && prev != &idle) {
        longjmp(prev->exit_jmp, 1);
    }
    if (prev->fault_pending) {
        deliver_fault(prev);
    }
}

void HK_KernelCore::fiber_switch(HK_HostThread *prev, HK_HostThread *next)
{
    switch_from = prev;
#ifdef __SANITIZE_ADDRESS__
    // An exited context never comes back: its fake stack goes with it.
    const bool to_idle = next == &idle;
    __sanitizer_start_switch_fiber(prev->exited ? nullptr : &prev->fake_stack,
                                   to_idle ? idle_stack_bottom : next->stack,
                                   to_idle ? idle_stack_size : next->stack_size);
#endif
    hk_fiber_switch(&prev->sp, next->sp);
    fiber_arrived(prev);
}

void HK_KernelCore::fiber_arrived(HK_HostThread *self_host)
{
#ifdef __SANITIZE_ADDRESS__
    const void *from_bottom = nullptr;
    size_t from_size = 0;
    __sanitizer_finish_switch_fiber(self_host->fake_stack, &from_bottom, &from_size);
    // The caller's own stack is known only once a switch has left it; the
    // first switch of a run always does.
    if (switch_from == &idle) {
        idle_stack_bottom = from_bottom;
        idle_stack_size = from_size;
    }
#else
    (void)self_host;
#endif
}

void HK_KernelCore::block_current(uint8_t state)
{
    thread_t *tp = self();
    tp->state = state;
    // While no thread is ready the blocking thread does the idle work
    // itself (advance time, run the events), so that a thread woken by its
    // own timeout continues without a host thread switch.
    const bool was_locked = locked;
    locked = false;
    take_stop_request();
    for (;;) {
        thread_t *next = finish ? nullptr : pick();
        if (next != nullptr || finish) {
            locked = was_locked;
            switch_to(next != nullptr ? host_of(next) : &idle);
            if (current->fault_pending) {
                deliver_fault(current);
            }
            return;
        }
        idle_step();
    }
}

void HK_KernelCore::preempt_check()
{
    if (in_isr) {
        return;
    }
    if (finish) {
        if (current != &idle) {
            make_ready(self(), true);
            switch_to(&idle);
        }
        return;
    }
    thread_t *best = pick();
    if (best != nullptr && best->prio > self()->prio) {
        if (current != &idle) {
            make_ready(self(), true);
        }
        switch_to(host_of(best));
    }
}

void HK_KernelCore::schedule_point()
{
    if (in_isr || locked) {
        return;
    }
    take_stop_request();
    dispatch_due();
    preempt_check();
}

void HK_KernelCore::wake(thread_t *tp, msg_t msg)
{
    disarm_timeout(tp);
    tp->rdymsg = msg;
    tp->wtobjp = nullptr;
    tp->wtmtxp = nullptr;
    make_ready(tp, false);
}

void HK_KernelCore::arm_timeout(thread_t *tp, uint64_t usec)
{
    HK_HostThread *h = host_of(tp);
    h->timeout_handle = insert(now + usec, Entry{Item::TIMEOUT, tp, nullptr, nullptr}).second;
    h->timeout_armed = true;
}

void HK_KernelCore::disarm_timeout(thread_t *tp)
{
    HK_HostThread *h = host_of(tp);
    if (h->timeout_armed) {
        queue.erase(h->timeout_handle);
        h->timeout_armed = false;
    }
}

namespace {

// The stop thread's working area: kernel memory, not the firmware's.
alignas(8) uint8_t g_stop_area[4096];

void stop_entry(void *)
{
    HK_KernelCore &k = hk_core();
    k.opts.on_stop();
    k.end_run(k.stop_result);
}

} // namespace

void HK_KernelCore::end_run(HK_HostKernel::RunResult reason)
{
    if (finish) {
        return;
    }
    if (opts.on_stop && !stop_begun) {
        stop_begun = true;
        stop_result = reason;
        trace("stop begins");
        insert(now + opts.stop_grace_us, Entry{Item::STOP, nullptr, "stop", nullptr});
        create_thread(g_stop_area, sizeof g_stop_area, HIGHPRIO, stop_entry, nullptr, "stop",
                      false);
        return;
    }
    finish = true;
    result = stop_begun ? stop_result : reason;
}

void HK_KernelCore::sleep_us(uint64_t usec)
{
    arm_timeout(self(), usec);
    block_current(HK_THREAD_SLEEPING);
}

void HK_KernelCore::exit_current()
{
    thread_t *tp = self();
    HK_HostThread *h = current;
    if (tp->mtxlist != nullptr) {
        hk_kernel_fatal("thread exit", "the thread still holds a mutex");
    }
    trace("exit %s", name_of(tp));
    tp->state = HK_THREAD_FINAL;
    // Leave the registry.
    if (tp->older != nullptr) {
        tp->older->newer = tp->newer;
    } else {
        reg_first = tp->newer;
    }
    if (tp->newer != nullptr) {
        tp->newer->older = tp->older;
    } else {
        reg_last = tp->older;
    }
    if (tp->from_heap != 0) {
        reap.push_back(tp->wabase);
    }
    ended.push_back(h);
    h->exited = true;
    locked = false;
    thread_t *next = finish ? nullptr : pick();
    // An exited context is never switched to again; its stack is unmapped
    // by the next token holder (reap_ended).
    switch_to(next != nullptr ? host_of(next) : &idle);
    hk_kernel_fatal("thread exit", "an ended thread ran again");
}

// ---------------------------------------------------------------------------
// Time and events
// ---------------------------------------------------------------------------

void HK_KernelCore::charge_clock_read()
{
    clock_read_ns += CLOCK_READ_COST_NS;
    if (clock_read_ns >= 1000) {
        clock_read_ns -= 1000;
        now++;
        if (!in_isr && !locked && current != &idle) {
            schedule_point();
        }
    }
}

HK_KernelCore::Key HK_KernelCore::insert(uint64_t due, Entry entry)
{
    return queue.insert(due, std::move(entry));
}

void HK_KernelCore::run_entry(const Entry &e)
{
    switch (e.kind) {
    case Item::STOP:
        end_run(HK_HostKernel::RunResult::DURATION_REACHED);
        break;
    case Item::TIMEOUT: {
        thread_t *tp = static_cast<thread_t *>(e.target);
        host_of(tp)->timeout_armed = false;
        if (tp->state == HK_THREAD_WTSEM) {
            semaphore_t *sp = static_cast<semaphore_t *>(tp->wtobjp);
            thread_t **pp = &sp->queue;
            while (*pp != tp) {
                pp = &(*pp)->qnext;
            }
            *pp = tp->qnext;
            sp->cnt++;
        } else if (tp->state == HK_THREAD_SUSPENDED) {
            *static_cast<thread_reference_t *>(tp->wtobjp) = nullptr;
        }
        if (trace_on && tp->state != HK_THREAD_SLEEPING) {
            trace("timeout %s", name_of(tp));
        }
        wake(tp, MSG_TIMEOUT);
        break;
    }
    case Item::TIMER: {
        virtual_timer_t *vtp = static_cast<virtual_timer_t *>(e.target);
        vtfunc_t fn = vtp->func;
        vtp->func = nullptr;
        // No address in the trace: it would differ between processes.
        trace("timer");
        fn(vtp, vtp->par);
        break;
    }
    case Item::HOST_EVENT:
        if (trace_on) {
            trace("event %s", e.name != nullptr ? e.name : "?");
        }
        e.fn();
        break;
    }
}

void HK_KernelCore::dispatch_pending()
{
    if (inbox_pending.load(std::memory_order_acquire)) {
        drain_inbox();
    }
    if (!ended.empty()) {
        reap_ended();
    }
    while (!finish && !queue.empty() && queue.first_due() <= now) {
        Key key;
        Entry e = queue.take_first(key);
        in_isr = true;
        isr_locked = false;
        run_entry(e);
        in_isr = false;
    }
}

void HK_KernelCore::reap_ended()
{
    for (void *wa : reap) {
        hk_heap_free(wa);
    }
    reap.clear();
    for (HK_HostThread *h : ended) {
        // The thread has handed on the token and is leaving its entry.
        unmap_stack(h->stack, h->stack_size);
        auto it =
            std::find_if(threads.begin(), threads.end(),
                         [h](const std::unique_ptr<HK_HostThread> &p) { return p.get() == h; });
        threads.erase(it);
    }
    ended.clear();
}

void HK_KernelCore::drain_inbox()
{
    std::vector<std::pair<const char *, HK_HostKernel::EventFn>> taken;
    {
        std::lock_guard<std::mutex> lk(inbox_mutex);
        taken.swap(inbox);
        inbox_pending.store(false, std::memory_order_release);
    }
    for (auto &post : taken) {
        insert(now, Entry{Item::HOST_EVENT, nullptr, post.first, std::move(post.second)});
    }
}

void HK_KernelCore::consume(uint64_t usec)
{
    uint64_t remaining = usec;
    while (remaining > 0) {
        if (locked || in_isr || current == &idle) {
            now += remaining;
            return;
        }
        uint64_t step = remaining;
        if (!queue.empty()) {
            const uint64_t due = queue.first_due();
            step = due > now ? std::min(remaining, due - now) : 0;
        }
        now += step;
        remaining -= step;
        schedule_point();
        if (finish) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Faults and halting
// ---------------------------------------------------------------------------

void HK_KernelCore::deliver_fault(HK_HostThread *h)
{
    struct KindInfo {
        HK_FaultKind kind;
        uint32_t exception; // IPSR and the active-vector field of ICSR
        const char *name;
    };
    static const KindInfo KINDS[] = {
        {HK_FaultKind::NMI, 2, "nmi"},
        {HK_FaultKind::HARD_FAULT, 3, "hard fault"},
        {HK_FaultKind::MEMORY_FAULT, 4, "memory fault"},
        {HK_FaultKind::USAGE_FAULT, 6, "usage fault"},
        {HK_FaultKind::STACK_OVERFLOW, 0, "stack overflow"},
        {HK_FaultKind::PURE_VIRTUAL, 0, "pure virtual call"},
    };
    h->fault_pending = false;
    const KindInfo *info = &KINDS[0];
    for (const KindInfo &k : KINDS) {
        if (k.kind == h->fault_kind) {
            info = &k;
        }
    }
    trace("fault %s %s", name_of(h->tp), info->name);
    if (h->fault_kind == HK_FaultKind::STACK_OVERFLOW) {
        if (hooks.stack_overflow == nullptr) {
            halt(info->name);
        }
        // The hook may return (the system keeps going while armed).
        hooks.stack_overflow(h->tp);
        return;
    }
    HK_FaultContext ctx{};
    ctx.kind = h->fault_kind;
    ctx.ipsr = info->exception;
    ctx.icsr = info->exception;
    ctx.bfar = h->fault_kind == HK_FaultKind::HARD_FAULT ? h->fault_address : 0;
    ctx.mmfar = h->fault_kind == HK_FaultKind::MEMORY_FAULT ? h->fault_address : 0;
    ctx.lr = h->fault_lr;
    ctx.thread = h->tp;
    if (hooks.fault != nullptr) {
        hooks.fault(ctx);
    }
    // A fault never returns to the thread.
    halt(info->name);
}

void HK_KernelCore::halt(const char *reason)
{
    halt_reason = reason != nullptr ? reason : "";
    trace("halt %s", halt_reason.c_str());
    if (hooks.system_halt != nullptr) {
        hooks.system_halt(halt_reason.c_str());
    }
    finish = true;
    result = HK_HostKernel::RunResult::HALTED;
    in_isr = false;
    locked = false;
    if (current == &idle) {
        longjmp(idle_jmp, 1);
    }
    // The halted thread never runs again: shutdown switches to it once and
    // switch_to() then leaves through its entry.
    current->tp->state = HK_THREAD_FINAL;
    switch_to(&idle);
    hk_kernel_fatal("halt", "a halted thread ran again");
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

namespace {

// A kernel thread's first code on its own stack. Leaves through exit_jmp
// (shutdown, halt) or through exit_current() when fn returns.
[[noreturn]] void fiber_entry(void *p)
{
    HK_HostThread *h = static_cast<HK_HostThread *>(p);
    HK_KernelCore &k = hk_core();
    k.fiber_arrived(h);
    if (setjmp(h->exit_jmp) == 0 && !k.shutting_down) {
        if (h->fault_pending) {
            k.deliver_fault(h);
        }
        h->fn(h->arg);
        k.exit_current();
    }
    // Taken down at shutdown: back to the idle context for good.
    h->exited = true;
    k.current = &k.idle;
    k.fiber_switch(h, &k.idle);
    hk_kernel_fatal("shutdown", "a thread taken down came back");
}

} // namespace

uint32_t HK_HostKernel::host_stack_bytes(uint32_t wa_size)
{
    const uint64_t want = uint64_t(wa_size) * HOST_STACK_SCALE;
    const uint64_t clamped =
        std::min<uint64_t>(std::max<uint64_t>(want, HOST_STACK_MIN_BYTES), HOST_STACK_MAX_BYTES);
    return uint32_t((clamped + 4095u) & ~uint64_t(4095u));
}

thread_t *HK_KernelCore::create_thread(void *wa, size_t size, tprio_t prio, tfunc_t fn, void *arg,
                                       const char *name, bool from_heap)
{
    uint8_t *base = static_cast<uint8_t *>(wa);
    const uintptr_t top =
        (reinterpret_cast<uintptr_t>(base) + size - sizeof(thread_t)) & ~uintptr_t(7);
    thread_t *tp = reinterpret_cast<thread_t *>(top);
    memset(base, HK_STACK_FILL_BYTE, size_t(reinterpret_cast<uint8_t *>(tp) - base));
    memset(static_cast<void *>(tp), 0, sizeof(thread_t));
    tp->name = name;
    tp->prio = prio;
    tp->realprio = prio;
    tp->wabase = base;
    tp->wasize = uint32_t(size);
    tp->from_heap = from_heap ? 1 : 0;

    auto host = std::make_unique<HK_HostThread>();
    HK_HostThread *h = host.get();
    h->tp = tp;
    h->fn = fn;
    h->arg = arg;
    h->stack_size = HK_HostKernel::host_stack_bytes(uint32_t(size));
    h->stack = map_region(h->stack_size, HK_STACK_FILL_BYTE);
    h->stack_hwm = h->stack_size;
    tp->host = h;

    h->sp = hk_fiber_prepare(h->stack, h->stack_size, fiber_entry, h);
    threads.push_back(std::move(host));

    tp->older = reg_last;
    if (reg_last != nullptr) {
        reg_last->newer = tp;
    } else {
        reg_first = tp;
    }
    reg_last = tp;
    trace("create %s %u", name_of(tp), unsigned(prio));
    make_ready(tp, false);
    return tp;
}

namespace {

// Bytes at the low end of [stack, stack + limit) still holding the fill
// pattern, in whole words. stack is page-aligned. Plain loads (the
// sanitizer's memcpy would object to the red zones of live frames, which
// are part of what is measured).
__attribute__((no_sanitize_address)) uint32_t untouched_bytes(const uint8_t *stack, uint32_t limit)
{
    constexpr uint32_t STEP = 64;
    const __m128i fill = _mm_set1_epi8(char(HK_STACK_FILL_BYTE));
    uint32_t off = 0;
    while (off + STEP <= limit) {
        const __m128i *p = reinterpret_cast<const __m128i *>(stack + off);
        const __m128i same =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(_mm_load_si128(p), fill),
                                        _mm_cmpeq_epi8(_mm_load_si128(p + 1), fill)),
                          _mm_and_si128(_mm_cmpeq_epi8(_mm_load_si128(p + 2), fill),
                                        _mm_cmpeq_epi8(_mm_load_si128(p + 3), fill)));
        if (_mm_movemask_epi8(same) != 0xFFFF) {
            break;
        }
        off += STEP;
    }
    const uint32_t FILL_WORD = 0x55555555u;
    while (off + 4 <= limit) {
        uint32_t word;
        memcpy(&word, stack + off, sizeof word);
        if (word != FILL_WORD) {
            break;
        }
        off += 4;
    }
    return off;
}

} // namespace

// Measures how deep the host stack has been used, the same way the
// firmware measures its stacks (words still holding the fill pattern from
// the low end), scales that to the firmware's stack and marks as much of the
// firmware stack (from its top down) as no longer holding the pattern.
// The scan reads the whole free part of a host stack (a quarter of a MB
// or more), and the board walks the registry ten times a second, so a
// thread's figure is measured again only when it can have changed and is
// due: the thread has had the CPU since (a stack is only written while its
// thread holds the CPU; interrupt callbacks run on the holder's stack), and
// the last measurement is STACK_SCAN_PERIOD_US old. The first walk after a
// thread is created always measures it.
__attribute__((no_sanitize_address)) void HK_KernelCore::update_stack_mirror(thread_t *tp)
{
    HK_HostThread *h = host_of(tp);
    if (h == nullptr || h->stack == nullptr) {
        return;
    }
    const bool running = h == current;
    const bool due = !h->scanned || now - h->scan_us >= STACK_SCAN_PERIOD_US;
    if (due && (h->ran_since_scan || running)) {
        h->stack_hwm = untouched_bytes(h->stack, h->stack_hwm);
        h->ran_since_scan = running;
        h->scanned = true;
        h->scan_us = now;
    }
    const uint32_t fw_stack = uint32_t(reinterpret_cast<uint8_t *>(tp) - tp->wabase);
    const uint64_t host_used = h->stack_size - h->stack_hwm;
    uint32_t scaled = uint32_t((host_used * fw_stack + h->stack_size - 1) / h->stack_size);
    scaled = std::min(scaled, fw_stack);
    uint8_t *top = reinterpret_cast<uint8_t *>(tp);
    for (uint8_t *p = top - scaled; p < top; ++p) {
        if (*p == HK_STACK_FILL_BYTE) {
            *p = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------

const char *HK_KernelCore::name_of(const thread_t *tp)
{
    return tp == nullptr ? "-" : (tp->name != nullptr ? tp->name : "?");
}

void HK_KernelCore::trace(const char *fmt, ...)
{
    if (!trace_on) {
        return;
    }
    char line[200];
    int n = snprintf(line, sizeof line, "%10llu ", static_cast<unsigned long long>(now));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + n, sizeof line - size_t(n), fmt, ap);
    va_end(ap);
    if (trace_file != nullptr) {
        fprintf(trace_file, "%s\n", line);
    } else {
        trace_text += line;
        trace_text += '\n';
    }
}

// ---------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------

bool HK_KernelCore::pace_until(uint64_t due)
{
    if (speedup <= 0.0f) {
        return true;
    }
    const uint64_t wall_due =
        pace_wall_base_us + uint64_t(double(due - pace_virt_base_us) / double(speedup));
    std::unique_lock<std::mutex> lk(inbox_mutex);
    for (;;) {
        if (!inbox.empty() || stop_requested.load()) {
            // Take the post in at the virtual time matching the wall clock.
            const uint64_t elapsed = wall_us() - pace_wall_base_us;
            const uint64_t v = pace_virt_base_us + uint64_t(double(elapsed) * double(speedup));
            now = std::min(std::max(v, now), due);
            return false;
        }
        const uint64_t w = wall_us();
        if (w >= wall_due) {
            return true;
        }
        inbox_cv.wait_for(lk, std::min<std::chrono::microseconds>(
                                  std::chrono::microseconds(wall_due - w), IDLE_POLL));
    }
}

void HK_KernelCore::idle_step()
{
    take_stop_request();
    if (finish) {
        return;
    }
    dispatch_due();
    if (finish || !ready.empty()) {
        return;
    }
    if (queue.empty()) {
        // Nothing can happen until a host thread posts or stops.
        std::unique_lock<std::mutex> lk(inbox_mutex);
        inbox_cv.wait_for(lk, IDLE_POLL,
                          [this] { return !inbox.empty() || stop_requested.load(); });
        return;
    }
    const uint64_t due = queue.first_due();
    if (due > now) {
        if (!pace_until(due)) {
            return;
        }
        now = due;
    }
    dispatch_due();
}

HK_HostKernel::RunResult HK_KernelCore::idle_loop()
{
    setjmp(idle_jmp);
    while (!finish) {
        thread_t *next = pick();
        if (next != nullptr) {
            switch_to(host_of(next));
            continue;
        }
        idle_step();
    }
    trace("end %s", result_name(result));
    return result;
}

void HK_KernelCore::setup_regions()
{
    main_ram = map_region(MAIN_RAM_BYTES, 0);
    ccm_ram = map_region(CCM_RAM_BYTES, 0);
    flash = map_region(FLASH_BYTES, 0xFF);
    const uint32_t min_static = MAIN_RECORD_OFFSET + uint32_t(sizeof(thread_t));
    main_static_bytes =
        std::min(std::max(opts.main_ram_static_bytes, min_static), MAIN_RAM_BYTES - MIN_HEAP_BYTES);
    main_static_bytes = (main_static_bytes + 7u) & ~7u;
    memset(main_ram, HK_STACK_FILL_BYTE, MAIN_RECORD_OFFSET);
    hk_heap_init(&default_heap, main_ram + main_static_bytes, MAIN_RAM_BYTES - main_static_bytes);
}

void HK_KernelCore::release_regions()
{
    munmap(main_ram, MAIN_RAM_BYTES);
    munmap(ccm_ram, CCM_RAM_BYTES);
    munmap(flash, FLASH_BYTES);
    main_ram = ccm_ram = flash = nullptr;
    default_heap = memory_heap_t{};
}

void HK_KernelCore::shutdown()
{
    {
        std::lock_guard<std::mutex> lk(inbox_mutex);
        inbox_open = false;
        inbox.clear();
        inbox_pending.store(false);
    }
    shutting_down = true;
    // Each thread still parked leaves through its entry, so that the
    // sanitizer drops its fake stack with it.
    for (auto &h : threads) {
        if (!h->exited) {
            current = h.get();
            fiber_switch(&idle, h.get());
        }
    }
    for (auto &h : threads) {
        unmap_stack(h->stack, h->stack_size);
    }
    threads.clear();
    queue.clear();
    ready.clear();
    reap.clear();
    ended.clear();
    reg_first = reg_last = nullptr;
    if (trace_file != nullptr && trace_close) {
        fclose(trace_file);
    }
    trace_file = nullptr;
    release_regions();
    running = false;
    current = nullptr;
}

// ---------------------------------------------------------------------------
// Host API
// ---------------------------------------------------------------------------

HK_HostKernel::RunResult HK_HostKernel::run(const Options &opts,
                                            const std::function<void()> &main_fn)
{
    HK_KernelCore &k = hk_core();
    if (k.running) {
        hk_kernel_fatal("HK_HostKernel::run", "a run is already in progress");
    }
    k.opts = opts;
    k.in_isr = k.isr_locked = k.locked = k.finish = k.shutting_down = k.stop_begun = false;
    k.result = RunResult::STOPPED;
    k.now = 0;
    k.clock_read_ns = 0;
    k.back_seq = k.front_seq = 1ull << 62;
    k.halt_reason.clear();
    k.stale_unlocks = 0;
    k.stop_requested.store(false);
    k.main_fn = main_fn;
    k.speedup = opts.speedup;
    k.pace_wall_base_us = wall_us();
    k.pace_virt_base_us = 0;

    k.trace_text.clear();
    k.trace_on = opts.trace != TraceMode::OFF;
    k.trace_file = opts.trace == TraceMode::STDERR ? stderr : nullptr;
    k.trace_close = false;
    const char *env = getenv("HK_KERNEL_TRACE");
    if (env != nullptr && env[0] != '\0' && opts.trace == TraceMode::OFF) {
        k.trace_on = true;
        if (strcmp(env, "1") == 0 || strcmp(env, "stderr") == 0) {
            k.trace_file = stderr;
        } else {
            k.trace_file = fopen(env, "w");
            k.trace_close = k.trace_file != nullptr;
            if (k.trace_file == nullptr) {
                fprintf(stderr, "kernel: cannot write the trace to %s\n", env);
                k.trace_on = false;
            }
        }
    }

    k.switch_from = nullptr;
    k.idle_stack_bottom = nullptr;
    k.idle_stack_size = 0;

    k.setup_regions();
    k.idle_record = thread_t{};
    k.idle_record.name = "idle";
    k.idle_record.state = HK_THREAD_CURRENT;
    k.idle_record.host = &k.idle;
    k.idle.tp = &k.idle_record;
    k.idle.exited = false;
    k.idle.saved_lock = false;
    k.idle.fake_stack = nullptr;
    k.current = &k.idle;
    k.running = true;
    {
        std::lock_guard<std::mutex> lk(k.inbox_mutex);
        k.inbox_open = true;
    }
    k.trace("start");
    if (opts.duration_us > 0) {
        k.insert(opts.duration_us,
                 HK_KernelCore::Entry{HK_KernelCore::Item::STOP, nullptr, "stop", nullptr});
    }
    k.create_thread(k.main_ram + PROCESS_STACK_OFFSET, PROCESS_STACK_BYTES + sizeof(thread_t),
                    opts.main_prio, main_entry, nullptr, "main", false);
    const RunResult r = k.idle_loop();
    k.shutdown();
    return r;
}

uint64_t HK_HostKernel::now_us()
{
    return hk_core().now;
}

uint64_t HK_HostKernel::schedule_event(uint64_t at_us, const char *name, EventFn fn)
{
    HK_KernelCore &k = hk_core();
    hk_require_running("HK_HostKernel::schedule_event");
    const HK_KernelCore::Key key =
        k.insert(std::max(at_us, k.now), HK_KernelCore::Entry{HK_KernelCore::Item::HOST_EVENT,
                                                              nullptr, name, std::move(fn)});
    return key.second;
}

bool HK_HostKernel::cancel_event(uint64_t id)
{
    HK_KernelCore &k = hk_core();
    const HK_KernelCore::Entry *e = k.queue.find(id);
    if (e == nullptr || e->kind != HK_KernelCore::Item::HOST_EVENT) {
        return false;
    }
    return k.queue.erase(id);
}

void HK_HostKernel::post_from_host(const char *name, EventFn fn)
{
    HK_KernelCore &k = hk_core();
    std::lock_guard<std::mutex> lk(k.inbox_mutex);
    if (!k.inbox_open) {
        return;
    }
    k.inbox.emplace_back(name, std::move(fn));
    k.inbox_pending.store(true, std::memory_order_release);
    k.inbox_cv.notify_one();
}

void HK_HostKernel::request_stop()
{
    HK_KernelCore &k = hk_core();
    // Only an atomic store, so that a signal handler may call it; the idle
    // loop looks at the flag at least every IDLE_POLL while it waits.
    k.stop_requested.store(true);
}

void HK_HostKernel::set_speedup(float speedup)
{
    HK_KernelCore &k = hk_core();
    k.speedup = speedup;
    k.pace_wall_base_us = wall_us();
    k.pace_virt_base_us = k.now;
}

void HK_HostKernel::consume_us(uint64_t usec)
{
    hk_require_running("HK_HostKernel::consume_us");
    hk_core().consume(usec);
}

void HK_HostKernel::inject_fault(thread_t *tp, HK_FaultKind kind, uint32_t fault_address,
                                 uint32_t lr)
{
    HK_KernelCore &k = hk_core();
    hk_require_running("HK_HostKernel::inject_fault");
    HK_HostThread *h = HK_KernelCore::host_of(tp);
    h->fault_pending = true;
    h->fault_kind = kind;
    h->fault_address = fault_address;
    h->fault_lr = lr;
    if (h == k.current && !k.in_isr) {
        k.deliver_fault(h);
    }
}

const std::string &HK_HostKernel::trace_text()
{
    return hk_core().trace_text;
}

// Scheduling core of the Cortex-M4F kernel: thread records and frames, the
// ready choice, blocking and waking, and the PendSV switch.
#include "platform/kernel/armv7m/HK_ArmCore.hpp"

#if defined(HK_TARGET_ARM)

#include <cstring>

// What the idle thread does, over and over: sleep until an interrupt. A
// board profile may do otherwise.
extern "C" void hk_board_idle();
extern "C" __attribute__((weak)) void hk_board_idle()
{
    __asm volatile("wfi");
}

namespace hk_arm {

namespace {

constexpr uint32_t SCB_ICSR = 0xE000ED04;
constexpr uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
// PendSV's priority is in bits 16 to 23 of this register and SysTick's in bits 24 to 31.
constexpr uint32_t SCB_SHPR3 = 0xE000ED20;
constexpr uint32_t XPSR_THUMB = 1u << 24;
// Exception return to thread mode on the process stack, no FPU frame.
constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFFFFFDu;
constexpr uint32_t HW_FRAME_WORDS = 8;
constexpr uint32_t SW_FRAME_WORDS = 9;
// The record, the private part, the first frames and a little room.
constexpr size_t MIN_STACK_BYTES = 128;
// Must hold both records and MIN_STACK_BYTES, or create_thread stops the system during start.
constexpr size_t IDLE_AREA_BYTES = 384;

volatile uint32_t &reg32(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t *>(address);
}

Core g_core;
ThreadExt g_main_ext;
alignas(8) uint8_t g_idle_area[IDLE_AREA_BYTES];

// The first frame enters here and has no return address, so a thread function that returns is
// ended through chThdExit.
void thread_entry(tfunc_t fn, void *arg)
{
    fn(arg);
    chThdExit(MSG_OK);
}

void idle_body(void *)
{
    for (;;) {
        hk_board_idle();
    }
}

// Appends at the end. The registry is also what pick searches, so a thread missing from it is not
// scheduled, the idle thread excepted.
void registry_add(thread_t *tp)
{
    Core &k = g_core;
    tp->older = k.reg_last;
    tp->newer = nullptr;
    if (k.reg_last != nullptr) {
        k.reg_last->newer = tp;
    } else {
        k.reg_first = tp;
    }
    k.reg_last = tp;
}

// The tests on reg_first and reg_last leave both ends alone if the record is not on the list.
void registry_remove(thread_t *tp)
{
    Core &k = g_core;
    if (tp->older != nullptr) {
        tp->older->newer = tp->newer;
    } else if (k.reg_first == tp) {
        k.reg_first = tp->newer;
    }
    if (tp->newer != nullptr) {
        tp->newer->older = tp->older;
    } else if (k.reg_last == tp) {
        k.reg_last = tp->older;
    }
    tp->older = tp->newer = nullptr;
}

void timeout_fired(virtual_timer_t *, void *par)
{
    chSysLockFromISR();
    expire(static_cast<thread_t *>(par));
    chSysUnlockFromISR();
}

} // namespace

void expire(thread_t *tp)
{
    switch (tp->state) {
    case HK_THREAD_WTSEM: {
        semaphore_t *sp = static_cast<semaphore_t *>(tp->wtobjp);
        thread_t **pp = &sp->queue;
        while (*pp != nullptr && *pp != tp) {
            pp = &(*pp)->qnext;
        }
        if (*pp == tp) {
            *pp = tp->qnext;
            // Takes back the waiter's decrement: two waiters at -2 become one at -1. Without it a
            // later signal would look for a waiter that has gone.
            sp->cnt++;
        }
        tp->qnext = nullptr;
        break;
    }
    case HK_THREAD_SUSPENDED:
        *static_cast<thread_reference_t *>(tp->wtobjp) = nullptr;
        break;
    case HK_THREAD_SLEEPING:
    case HK_THREAD_WTOREVT:
        break;
    default:
        // The thread is no longer in a wait that can time out, for example already made ready, so
        // its message and place among the ready stay as they are.
        return;
    }
    tp->wtobjp = nullptr;
    tp->rdymsg = MSG_TIMEOUT;
    make_ready(tp, false);
}

Core &core()
{
    return g_core;
}

void pend_switch()
{
    // A plain store will do, as zeros written to the other set and clear bits of this register
    // have no effect.
    reg32(SCB_ICSR) = SCB_ICSR_PENDSVSET;
}

void make_ready(thread_t *tp, bool front)
{
    Core &k = g_core;
    tp->state = HK_THREAD_READY;
    // Among equals the lower number runs first, so the front counter goes down and the back
    // counter goes up.
    tp->ready_seq = front ? k.front_seq-- : k.back_seq++;
    if (k.current == nullptr || tp->prio > k.current->prio) {
        pend_switch();
    }
}

// The running thread is not READY and so is no candidate. nullptr means that no registered thread
// is ready, which hk_arm_switch turns into the idle thread.
thread_t *pick()
{
    thread_t *best = nullptr;
    for (thread_t *tp = g_core.reg_first; tp != nullptr; tp = tp->newer) {
        if (tp->state != HK_THREAD_READY) {
            continue;
        }
        if (best == nullptr || tp->prio > best->prio ||
            (tp->prio == best->prio && tp->ready_seq < best->ready_seq)) {
            best = tp;
        }
    }
    return best;
}

// Lets the pended switch happen: the lock opens for as long as PendSV
// takes, and closes again when this thread runs once more.
static void let_switch_run()
{
    // Other threads may run between these two writes, so callers must read shared kernel data
    // again after blocking.
    set_basepri(0);
    set_basepri(KERNEL_BASEPRI);
}

void block_current(uint8_t state)
{
    // The state must be set before the switch: hk_arm_switch would take a thread still marked
    // CURRENT for a preempted one and make it ready again. Needs the lock and thread context.
    g_core.current->state = state;
    pend_switch();
    let_switch_run();
}

void reschedule_s()
{
    Core &k = g_core;
    const thread_t *best = pick();
    if (best == nullptr || best->prio <= k.current->prio) {
        return;
    }
    pend_switch();
    if (!in_isr()) {
        let_switch_run();
    }
}

// Cancels a running timeout so that it cannot end a later wait. It unlinks the thread from no
// queue; the caller must have done that.
void wake(thread_t *tp, msg_t msg)
{
    ThreadExt *ext = ext_of(tp);
    if (ext->timeout.func != nullptr) {
        timer_remove(&ext->timeout);
    }
    tp->rdymsg = msg;
    tp->wtobjp = nullptr;
    make_ready(tp, false);
}

void arm_timeout(thread_t *tp, uint64_t usec)
{
    ThreadExt *ext = ext_of(tp);
    ext->timeout.func = timeout_fired;
    ext->timeout.par = tp;
    timer_insert(&ext->timeout, now_us() + usec);
}

void exit_current(msg_t msg)
{
    set_basepri(KERNEL_BASEPRI);
    thread_t *tp = g_core.current;
    tp->rdymsg = msg;
    // Off the registry, the thread can no longer be picked. Its memory must last until the switch,
    // as it still runs on that stack.
    registry_remove(tp);
    block_current(HK_THREAD_FINAL);
    fatal("an ended thread ran again");
}

thread_t *create_thread(void *wa, size_t size, tprio_t prio, tfunc_t fn, void *arg,
                        const char *name, bool from_heap)
{
    uint8_t *base = static_cast<uint8_t *>(wa);
    if (base == nullptr || fn == nullptr ||
        size < sizeof(thread_t) + sizeof(ThreadExt) + MIN_STACK_BYTES ||
        (reinterpret_cast<uintptr_t>(wa) & 7u) != 0) {
        fatal("chThdCreate: working area missing, misaligned or too small");
    }
    // Laid out from the top down: record, private part, first frames, then free stack. A size of
    // 1027 at an aligned base puts the top at 1024.
    const uintptr_t top = (reinterpret_cast<uintptr_t>(wa) + size) & ~uintptr_t(7);
    thread_t *tp = reinterpret_cast<thread_t *>(top - sizeof(thread_t));
    ThreadExt *ext = reinterpret_cast<ThreadExt *>(
        (reinterpret_cast<uintptr_t>(tp) - sizeof(ThreadExt)) & ~uintptr_t(7));
    memset(base, HK_STACK_FILL_BYTE, size_t(reinterpret_cast<uint8_t *>(ext) - base));
    memset(static_cast<void *>(tp), 0, sizeof *tp);
    memset(static_cast<void *>(ext), 0, sizeof *ext);
    tp->name = name;
    tp->prio = prio;
    tp->realprio = prio;
    tp->from_heap = from_heap ? 1 : 0;
    tp->wabase = base;
    tp->wasize = uint32_t(size);
    tp->host = ext;

    // Builds what PendSV_Handler will pop, as if the thread had been switched out before. The two
    // frames take 17 words, 68 bytes of the minimum stack.
    uint32_t *sp = reinterpret_cast<uint32_t *>(ext);
    sp -= HW_FRAME_WORDS;
    memset(sp, 0, HW_FRAME_WORDS * 4);
    sp[0] = reinterpret_cast<uint32_t>(fn);
    sp[1] = reinterpret_cast<uint32_t>(arg);
    // The stacked program counter has bit 0 clear; the Thumb state comes from the xPSR word after
    // it. Words 0 and 1 are r0 and r1, the arguments of thread_entry.
    sp[6] = reinterpret_cast<uint32_t>(&thread_entry) & ~1u;
    sp[7] = XPSR_THUMB;
    sp -= SW_FRAME_WORDS;
    memset(sp, 0, SW_FRAME_WORDS * 4);
    sp[8] = EXC_RETURN_THREAD_PSP;
    ext->sp = sp;

    if (prio != 0) {
        registry_add(tp);
    }
    make_ready(tp, false);
    return tp;
}

void fatal(const char *reason)
{
    chSysHalt(reason);
}

void kernel_start(const Layout &layout)
{
    Core &k = g_core;
    k.layout = layout;
    // PendSV lowest; SysTick just below the system timer's level.
    reg32(SCB_SHPR3) = (uint32_t(PENDSV_PRIORITY) << (8 - PRIO_BITS)) << 16 |
                       (uint32_t(SYSTIMER_PRIORITY) << (8 - PRIO_BITS)) << 24;
    heap_init(&k.default_heap, layout.heap_base, layout.heap_bytes);

    // The code running now becomes the main thread, on the process stack.
    alignas(8) static thread_t main_record __attribute__((section(".main_thread")));
    thread_t *tp = &main_record;
    memset(static_cast<void *>(tp), 0, sizeof *tp);
    tp->name = "main";
    tp->prio = NORMALPRIO;
    tp->realprio = NORMALPRIO;
    tp->state = HK_THREAD_CURRENT;
    tp->wabase = layout.process_stack;
    // Counts from the bottom of the process stack up to the record, so the section holding
    // main_record must lie above that stack.
    tp->wasize = uint32_t(reinterpret_cast<uint8_t *>(tp) - layout.process_stack);
    tp->host = &g_main_ext;
    registry_add(tp);
    // Set before the idle thread is created, because make_ready compares against the current
    // thread; at priority 0, idle then pends no switch.
    k.current = tp;

    k.idle = create_thread(g_idle_area, sizeof g_idle_area, 0, idle_body, nullptr, "idle", false);
    timer_start();
    k.started = true;
}

} // namespace hk_arm

// Called by PendSV with the outgoing thread's stack pointer (its frames
// already stacked); returns the incoming thread's. Runs at the lock's level.
extern "C" uint32_t *hk_arm_switch(uint32_t *sp);
uint32_t *hk_arm_switch(uint32_t *sp)
{
    using namespace hk_arm;
    Core &k = g_core;
    thread_t *cur = k.current;
    // Saved before anything else, since cur and its private part may lie in the block freed below.
    ext_of(cur)->sp = sp;
    if (cur->state == HK_THREAD_CURRENT) {
        // Preempted: it goes on before its equals.
        cur->state = HK_THREAD_READY;
        cur->ready_seq = k.front_seq--;
    }
    thread_t *next = pick();
    if (next == nullptr) {
        next = k.idle;
    }
    // Done after pick, which cannot have returned cur because exit_current took it off the
    // registry. cur must not be used after the free.
    if (cur->state == HK_THREAD_FINAL && cur->from_heap != 0) {
        // Its stack is not in use any more: this handler runs on the
        // interrupt stack.
        heap_free(cur->wabase);
    }
    next->state = HK_THREAD_CURRENT;
    k.current = next;
    k.switches++;
    return ext_of(next)->sp;
}

extern "C" __attribute__((naked)) void PendSV_Handler();
void PendSV_Handler()
{
    // Bit 4 of lr is clear if the thread has an FPU frame, and only then are s16-s31 saved or
    // restored. lr is stacked with r4-r11, nine words as in create_thread, so the incoming
    // thread's own value decides the restore. r0 carries the stack pointer into hk_arm_switch and
    // the new one back.
    __asm volatile("mrs r0, psp\n"
                   "tst lr, #0x10\n"
                   "it eq\n"
                   "vstmdbeq r0!, {s16-s31}\n"
                   "stmdb r0!, {r4-r11, lr}\n"
                   "mov r1, %0\n"
                   "msr basepri, r1\n"
                   "bl hk_arm_switch\n"
                   "ldmia r0!, {r4-r11, lr}\n"
                   "tst lr, #0x10\n"
                   "it eq\n"
                   "vldmiaeq r0!, {s16-s31}\n"
                   "msr psp, r0\n"
                   "mov r1, #0\n"
                   "msr basepri, r1\n"
                   "isb\n"
                   "bx lr\n" ::"i"(hk_arm::KERNEL_BASEPRI));
}

#endif

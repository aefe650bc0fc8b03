// The kernel calls of HK_Kernel.hpp on the host's simulated CPU.
//
// Every call here runs on the token holder, so it changes kernel state
// without further locking; see HK_KernelCore.hpp.
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_KernelCore.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstring>

namespace {

// A working area must hold the thread record and at least this much stack.
constexpr size_t MIN_STACK_BYTES = 64;

HK_KernelCore &K()
{
    return hk_core();
}

// ---------------------------------------------------------------------------
// Mutex helpers
// ---------------------------------------------------------------------------

tprio_t highest_waiter(const mutex_t *mp)
{
    tprio_t p = 0;
    for (const thread_t *w = mp->queue; w != nullptr; w = w->qnext) {
        p = std::max(p, w->prio);
    }
    return p;
}

// The priority tp is owed: its base, or the highest waiter on a mutex it holds.
void recompute_prio(thread_t *tp)
{
    tprio_t p = tp->realprio;
    for (const mutex_t *m = tp->mtxlist; m != nullptr; m = m->next) {
        p = std::max(p, highest_waiter(m));
    }
    tp->prio = p;
}

void remove_owned(thread_t *tp, mutex_t *mp)
{
    mutex_t **pp = &tp->mtxlist;
    while (*pp != nullptr && *pp != mp) {
        pp = &(*pp)->next;
    }
    if (*pp == mp) {
        *pp = mp->next;
    }
    mp->next = nullptr;
}

void take_ownership(mutex_t *mp, thread_t *tp)
{
    mp->owner = tp;
    mp->cnt = 1;
    mp->next = tp->mtxlist;
    tp->mtxlist = mp;
}

// Passes a released mutex to its highest-priority waiter (the first of
// equals), or leaves it free.
void hand_over(mutex_t *mp)
{
    thread_t **best = nullptr;
    for (thread_t **pp = &mp->queue; *pp != nullptr; pp = &(*pp)->qnext) {
        if (best == nullptr || (*pp)->prio > (*best)->prio) {
            best = pp;
        }
    }
    if (best == nullptr) {
        mp->owner = nullptr;
        mp->cnt = 0;
        mp->next = nullptr;
        return;
    }
    thread_t *w = *best;
    *best = w->qnext;
    w->qnext = nullptr;
    take_ownership(mp, w);
    recompute_prio(w);
    K().wake(w, MSG_OK);
}

void append(thread_t **queue, thread_t *tp)
{
    tp->qnext = nullptr;
    while (*queue != nullptr) {
        queue = &(*queue)->qnext;
    }
    *queue = tp;
}

// A thread-context call made of its S-class form: takes the lock for the
// call's lifetime, then releases it at a scheduling point.
class LockedCall {
public:
    explicit LockedCall(const char *call)
    {
        hk_require_thread(call);
        K().locked = true;
    }
    ~LockedCall()
    {
        K().locked = false;
        K().schedule_point();
    }
    LockedCall(const LockedCall &) = delete;
    LockedCall &operator=(const LockedCall &) = delete;
};

void check_prio(const char *call, tprio_t prio)
{
    if (prio == 0) {
        hk_kernel_fatal(call, "priority 0 is not a thread priority (1..255)");
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Threads and registry
// ---------------------------------------------------------------------------

thread_t *chThdCreateStatic(void *wa, size_t size, tprio_t prio, tfunc_t fn, void *arg)
{
    hk_require_thread("chThdCreateStatic");
    check_prio("chThdCreateStatic", prio);
    if (wa == nullptr || fn == nullptr || size < sizeof(thread_t) + MIN_STACK_BYTES ||
        (reinterpret_cast<uintptr_t>(wa) & 7u) != 0) {
        hk_kernel_fatal("chThdCreateStatic", "working area missing, misaligned or too small");
    }
    thread_t *tp = K().create_thread(wa, size, prio, fn, arg, nullptr, false);
    K().schedule_point();
    return tp;
}

thread_t *chThdCreateFromHeap(memory_heap_t *heap, size_t size, const char *name, tprio_t prio,
                              tfunc_t fn, void *arg)
{
    hk_require_thread("chThdCreateFromHeap");
    check_prio("chThdCreateFromHeap", prio);
    if (fn == nullptr || size < sizeof(thread_t) + MIN_STACK_BYTES) {
        return nullptr;
    }
    void *wa = chHeapAllocAligned(heap, size, 8);
    if (wa == nullptr) {
        return nullptr;
    }
    thread_t *tp = K().create_thread(wa, chHeapGetSize(wa), prio, fn, arg, name, true);
    tp->wasize = uint32_t(size);
    K().schedule_point();
    return tp;
}

thread_t *chThdGetSelfX()
{
    hk_require_running("chThdGetSelfX");
    return K().self();
}

tprio_t chThdGetPriorityX()
{
    hk_require_running("chThdGetPriorityX");
    return K().self()->prio;
}

tprio_t chThdSetPriority(tprio_t newprio)
{
    hk_require_thread("chThdSetPriority");
    check_prio("chThdSetPriority", newprio);
    thread_t *tp = K().self();
    const tprio_t old = tp->realprio;
    if (tp->prio == tp->realprio || newprio > tp->prio) {
        tp->prio = newprio;
    }
    tp->realprio = newprio;
    K().schedule_point();
    return old;
}

void chThdYield()
{
    hk_require_thread("chThdYield");
    HK_KernelCore &k = K();
    k.schedule_point();
    thread_t *best = k.pick();
    if (best != nullptr && best->prio >= k.self()->prio) {
        k.make_ready(k.self(), false);
        k.switch_to(HK_KernelCore::host_of(best));
    }
}

void chThdExit(msg_t msg)
{
    hk_require_thread("chThdExit");
    K().self()->rdymsg = msg;
    K().exit_current();
}

void chRegSetThreadName(const char *name)
{
    hk_require_running("chRegSetThreadName");
    K().self()->name = name;
}

const char *chRegGetThreadNameX(thread_t *tp)
{
    return tp != nullptr ? tp->name : nullptr;
}

thread_t *chRegFirstThread()
{
    hk_require_running("chRegFirstThread");
    thread_t *tp = K().reg_first;
    if (tp != nullptr) {
        K().update_stack_mirror(tp);
    }
    return tp;
}

thread_t *chRegNextThread(thread_t *tp)
{
    hk_require_running("chRegNextThread");
    thread_t *next = tp != nullptr ? tp->newer : nullptr;
    if (next != nullptr) {
        K().update_stack_mirror(next);
    }
    return next;
}

// ---------------------------------------------------------------------------
// Sleep, suspend and resume
// ---------------------------------------------------------------------------

void chThdSleep(sysinterval_t t)
{
    chThdSleepMicroseconds(t);
}

void chThdSleepMicroseconds(uint32_t us)
{
    hk_require_thread("chThdSleep");
    if (us == 0) {
        K().schedule_point();
        return;
    }
    K().sleep_us(us);
}

void chThdSleepMilliseconds(uint32_t ms)
{
    hk_require_thread("chThdSleepMilliseconds");
    if (ms == 0) {
        K().schedule_point();
        return;
    }
    K().sleep_us(uint64_t(ms) * 1000u);
}

msg_t chThdSuspendTimeoutS(thread_reference_t *trp, sysinterval_t t)
{
    hk_require_thread_locked("chThdSuspendTimeoutS");
    if (t == TIME_IMMEDIATE) {
        return MSG_TIMEOUT;
    }
    HK_KernelCore &k = K();
    thread_t *tp = k.self();
    *trp = tp;
    tp->wtobjp = trp;
    k.arm_timeout(tp, t);
    k.block_current(HK_THREAD_SUSPENDED);
    return tp->rdymsg;
}

msg_t chThdSuspendS(thread_reference_t *trp)
{
    hk_require_thread_locked("chThdSuspendS");
    HK_KernelCore &k = K();
    thread_t *tp = k.self();
    *trp = tp;
    tp->wtobjp = trp;
    k.block_current(HK_THREAD_SUSPENDED);
    return tp->rdymsg;
}

void chThdResumeI(thread_reference_t *trp, msg_t msg)
{
    hk_require_i_class("chThdResumeI");
    thread_t *tp = *trp;
    if (tp == nullptr) {
        return;
    }
    *trp = nullptr;
    if (tp->state == HK_THREAD_SUSPENDED) {
        K().wake(tp, msg);
    }
}

void chThdResumeS(thread_reference_t *trp, msg_t msg)
{
    hk_require_thread_locked("chThdResumeS");
    chThdResumeI(trp, msg);
    K().preempt_check();
}

// ---------------------------------------------------------------------------
// Kernel lock
// ---------------------------------------------------------------------------

void chSysLock()
{
    hk_require_thread("chSysLock");
    K().locked = true;
}

void chSysUnlock()
{
    hk_require_thread_locked("chSysUnlock");
    K().locked = false;
    K().schedule_point();
}

void chSysLockFromISR()
{
    HK_KernelCore &k = K();
    if (!k.in_isr) {
        hk_kernel_fatal("chSysLockFromISR", "called outside an interrupt handler");
    }
    k.isr_locked = true;
}

void chSysUnlockFromISR()
{
    HK_KernelCore &k = K();
    if (!k.in_isr) {
        hk_kernel_fatal("chSysUnlockFromISR", "called outside an interrupt handler");
    }
    k.isr_locked = false;
}

void chSchRescheduleS()
{
    hk_require_thread_locked("chSchRescheduleS");
    K().preempt_check();
}

syssts_t chSysGetStatusAndLockX()
{
    hk_require_running("chSysGetStatusAndLockX");
    HK_KernelCore &k = K();
    if (k.in_isr) {
        const syssts_t was = k.isr_locked ? 1u : 0u;
        k.isr_locked = true;
        return was;
    }
    const syssts_t was = k.locked ? 1u : 0u;
    k.locked = true;
    return was;
}

void chSysRestoreStatusX(syssts_t sts)
{
    hk_require_running("chSysRestoreStatusX");
    HK_KernelCore &k = K();
    if (sts != 0) {
        return;
    }
    if (k.in_isr) {
        k.isr_locked = false;
        return;
    }
    k.locked = false;
    k.schedule_point();
}

bool chSysIsInISRX()
{
    return K().in_isr;
}

void chSysHalt(const char *reason)
{
    hk_require_running("chSysHalt");
    K().halt(reason);
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

systime_t chVTGetSystemTimeX()
{
    hk_require_running("chVTGetSystemTimeX");
    const systime_t t = systime_t(K().now);
    K().charge_clock_read();
    return t;
}

systimestamp_t chVTGetTimeStampI()
{
    hk_require_i_class("chVTGetTimeStampI");
    const systimestamp_t t = K().now;
    K().charge_clock_read();
    return t;
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

void chMtxObjectInit(mutex_t *mp)
{
    memset(static_cast<void *>(mp), 0, sizeof *mp);
}

void chMtxLock(mutex_t *mp)
{
    const LockedCall lock("chMtxLock");
    chMtxLockS(mp);
}

void chMtxLockS(mutex_t *mp)
{
    hk_require_thread_locked("chMtxLockS");
    HK_KernelCore &k = K();
    thread_t *self = k.self();
    if (mp->owner == nullptr) {
        take_ownership(mp, self);
        return;
    }
    if (mp->owner == self) {
        mp->cnt++;
        return;
    }
    // Lend our priority down the chain of owners.
    for (thread_t *tp = mp->owner; tp != nullptr && tp->prio < self->prio;) {
        tp->prio = self->prio;
        tp = tp->state == HK_THREAD_WTMTX && tp->wtmtxp != nullptr ? tp->wtmtxp->owner : nullptr;
    }
    append(&mp->queue, self);
    self->wtmtxp = mp;
    k.block_current(HK_THREAD_WTMTX);
    // hand_over made us the owner before waking us.
}

bool chMtxTryLock(mutex_t *mp)
{
    const LockedCall lock("chMtxTryLock");
    return chMtxTryLockS(mp);
}

bool chMtxTryLockS(mutex_t *mp)
{
    hk_require_thread_locked("chMtxTryLockS");
    thread_t *self = K().self();
    if (mp->owner == nullptr) {
        take_ownership(mp, self);
        return true;
    }
    if (mp->owner == self) {
        mp->cnt++;
        return true;
    }
    return false;
}

void chMtxUnlock(mutex_t *mp)
{
    const LockedCall lock("chMtxUnlock");
    chMtxUnlockS(mp);
}

void chMtxUnlockS(mutex_t *mp)
{
    hk_require_thread_locked("chMtxUnlockS");
    HK_KernelCore &k = K();
    thread_t *self = k.self();
    if (mp->owner != self) {
        // The mutex was taken from this thread (or never held): ignore.
        k.stale_unlocks++;
        k.trace("stale unlock %s", HK_KernelCore::name_of(self));
        return;
    }
    if (--mp->cnt > 0) {
        return;
    }
    remove_owned(self, mp);
    recompute_prio(self);
    hand_over(mp);
}

void chMtxForceReleaseS(mutex_t *mp)
{
    hk_require_thread_locked("chMtxForceReleaseS");
    thread_t *owner = mp->owner;
    if (owner == nullptr) {
        return;
    }
    K().trace("force release %s", HK_KernelCore::name_of(owner));
    remove_owned(owner, mp);
    recompute_prio(owner);
    hand_over(mp);
}

bool chMtxQueueNotEmptyS(mutex_t *mp)
{
    return mp->queue != nullptr;
}

uint32_t hk_kernel_stale_unlock_count()
{
    return K().stale_unlocks;
}

// ---------------------------------------------------------------------------
// Counting semaphores
// ---------------------------------------------------------------------------

void chSemObjectInit(semaphore_t *sp, cnt_t n)
{
    sp->cnt = n;
    sp->queue = nullptr;
}

msg_t chSemWait(semaphore_t *sp)
{
    const LockedCall lock("chSemWait");
    return chSemWaitS(sp);
}

msg_t chSemWaitS(semaphore_t *sp)
{
    hk_require_thread_locked("chSemWaitS");
    if (--sp->cnt >= 0) {
        return MSG_OK;
    }
    HK_KernelCore &k = K();
    thread_t *self = k.self();
    append(&sp->queue, self);
    self->wtobjp = sp;
    k.block_current(HK_THREAD_WTSEM);
    return self->rdymsg;
}

msg_t chSemWaitTimeout(semaphore_t *sp, sysinterval_t t)
{
    const LockedCall lock("chSemWaitTimeout");
    return chSemWaitTimeoutS(sp, t);
}

msg_t chSemWaitTimeoutS(semaphore_t *sp, sysinterval_t t)
{
    hk_require_thread_locked("chSemWaitTimeoutS");
    if (sp->cnt > 0) {
        sp->cnt--;
        return MSG_OK;
    }
    if (t == TIME_IMMEDIATE) {
        return MSG_TIMEOUT;
    }
    HK_KernelCore &k = K();
    thread_t *self = k.self();
    sp->cnt--;
    append(&sp->queue, self);
    self->wtobjp = sp;
    k.arm_timeout(self, t);
    k.block_current(HK_THREAD_WTSEM);
    return self->rdymsg;
}

void chSemSignal(semaphore_t *sp)
{
    const LockedCall lock("chSemSignal");
    chSemSignalI(sp);
}

void chSemSignalI(semaphore_t *sp)
{
    hk_require_i_class("chSemSignalI");
    if (++sp->cnt <= 0) {
        thread_t *w = sp->queue;
        sp->queue = w->qnext;
        w->qnext = nullptr;
        K().wake(w, MSG_OK);
    }
}

void chSemResetI(semaphore_t *sp, cnt_t n)
{
    hk_require_i_class("chSemResetI");
    while (sp->queue != nullptr) {
        thread_t *w = sp->queue;
        sp->queue = w->qnext;
        w->qnext = nullptr;
        K().wake(w, MSG_RESET);
    }
    sp->cnt = n;
}

cnt_t chSemGetCounterI(semaphore_t *sp)
{
    hk_require_i_class("chSemGetCounterI");
    return sp->cnt;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void chEvtSignal(thread_t *tp, eventmask_t mask)
{
    const LockedCall lock("chEvtSignal");
    chEvtSignalI(tp, mask);
}

void chEvtSignalI(thread_t *tp, eventmask_t mask)
{
    hk_require_i_class("chEvtSignalI");
    tp->epending |= mask;
    if (tp->state == HK_THREAD_WTOREVT && (tp->epending & tp->ewmask) != 0) {
        K().wake(tp, MSG_OK);
    }
}

eventmask_t chEvtWaitAny(eventmask_t mask)
{
    hk_require_thread("chEvtWaitAny");
    HK_KernelCore &k = K();
    thread_t *self = k.self();
    if ((self->epending & mask) == 0) {
        self->ewmask = mask;
        k.block_current(HK_THREAD_WTOREVT);
    }
    const eventmask_t got = self->epending & mask;
    self->epending &= ~got;
    k.schedule_point();
    return got;
}

eventmask_t chEvtWaitAnyTimeout(eventmask_t mask, sysinterval_t t)
{
    hk_require_thread("chEvtWaitAnyTimeout");
    HK_KernelCore &k = K();
    thread_t *self = k.self();
    if ((self->epending & mask) == 0) {
        if (t == TIME_IMMEDIATE) {
            k.schedule_point();
            return 0;
        }
        self->ewmask = mask;
        k.arm_timeout(self, t);
        k.block_current(HK_THREAD_WTOREVT);
    }
    const eventmask_t got = self->epending & mask;
    self->epending &= ~got;
    k.schedule_point();
    return got;
}

eventmask_t chEvtGetAndClearEvents(eventmask_t mask)
{
    hk_require_running("chEvtGetAndClearEvents");
    thread_t *self = K().self();
    const eventmask_t got = self->epending & mask;
    self->epending &= ~got;
    return got;
}

void chEvtAddEvents(eventmask_t mask)
{
    hk_require_running("chEvtAddEvents");
    K().self()->epending |= mask;
}

void chEvtObjectInit(event_source_t *esp)
{
    esp->next = nullptr;
}

void chEvtRegisterMaskWithFlags(event_source_t *esp, event_listener_t *elp, eventmask_t events,
                                eventflags_t wflags)
{
    hk_require_running("chEvtRegisterMaskWithFlags");
    elp->listener = K().self();
    elp->events = events;
    elp->flags = 0;
    elp->wflags = wflags;
    elp->next = esp->next;
    esp->next = elp;
}

void chEvtUnregister(event_source_t *esp, event_listener_t *elp)
{
    event_listener_t **pp = &esp->next;
    while (*pp != nullptr && *pp != elp) {
        pp = &(*pp)->next;
    }
    if (*pp == elp) {
        *pp = elp->next;
    }
}

void chEvtBroadcastFlags(event_source_t *esp, eventflags_t flags)
{
    const LockedCall lock("chEvtBroadcastFlags");
    chEvtBroadcastFlagsI(esp, flags);
}

void chEvtBroadcastFlagsI(event_source_t *esp, eventflags_t flags)
{
    hk_require_i_class("chEvtBroadcastFlagsI");
    for (event_listener_t *elp = esp->next; elp != nullptr; elp = elp->next) {
        elp->flags |= flags;
        if (flags == 0 || (flags & elp->wflags) != 0) {
            chEvtSignalI(elp->listener, elp->events);
        }
    }
}

eventflags_t chEvtGetAndClearFlags(event_listener_t *elp)
{
    const eventflags_t got = elp->flags;
    elp->flags = 0;
    return got;
}

// ---------------------------------------------------------------------------
// Virtual timers
// ---------------------------------------------------------------------------

void chVTObjectInit(virtual_timer_t *vtp)
{
    memset(static_cast<void *>(vtp), 0, sizeof *vtp);
}

void chVTSet(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t fn, void *par)
{
    const LockedCall lock("chVTSet");
    chVTSetI(vtp, delay, fn, par);
}

void chVTSetI(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t fn, void *par)
{
    hk_require_i_class("chVTSetI");
    if (fn == nullptr) {
        hk_kernel_fatal("chVTSetI", "no callback");
    }
    chVTResetI(vtp);
    HK_KernelCore &k = K();
    const uint64_t d = delay == 0 ? 1u : delay;
    const HK_KernelCore::Key key = k.insert(
        k.now + d, HK_KernelCore::Entry{HK_KernelCore::Item::TIMER, vtp, nullptr, nullptr});
    vtp->due_us = key.first;
    vtp->seq = key.second;
    vtp->func = fn;
    vtp->par = par;
}

void chVTReset(virtual_timer_t *vtp)
{
    const LockedCall lock("chVTReset");
    chVTResetI(vtp);
}

void chVTResetI(virtual_timer_t *vtp)
{
    hk_require_i_class("chVTResetI");
    if (vtp->func != nullptr) {
        K().queue.erase(vtp->seq);
        vtp->func = nullptr;
    }
}

bool chVTIsArmedI(const virtual_timer_t *vtp)
{
    return vtp->func != nullptr;
}

// ---------------------------------------------------------------------------
// Hooks and memory regions
// ---------------------------------------------------------------------------

void hk_kernel_set_hooks(const HK_KernelHooks &hooks)
{
    K().hooks = hooks;
}

HK_MemoryRegion hk_memory_region(HK_MemoryRegionId id)
{
    HK_KernelCore &k = K();
    if (k.main_ram == nullptr) {
        return HK_MemoryRegion{nullptr, 0};
    }
    struct Row {
        HK_MemoryRegionId id;
        uint8_t *base;
        uint32_t size;
    };
    const Row rows[] = {
        {HK_MemoryRegionId::MAIN_RAM, k.main_ram, HK_KernelCore::MAIN_RAM_BYTES},
        {HK_MemoryRegionId::CCM_RAM, k.ccm_ram, HK_KernelCore::CCM_RAM_BYTES},
        {HK_MemoryRegionId::FLASH, k.flash, HK_KernelCore::FLASH_BYTES},
        {HK_MemoryRegionId::MAIN_HEAP, k.default_heap.base, k.default_heap.size},
        {HK_MemoryRegionId::PROCESS_STACK, k.main_ram + HK_KernelCore::PROCESS_STACK_OFFSET,
         HK_KernelCore::PROCESS_STACK_BYTES},
        {HK_MemoryRegionId::ISR_STACK, k.main_ram, HK_KernelCore::ISR_STACK_BYTES},
    };
    for (const Row &r : rows) {
        if (r.id == id) {
            return HK_MemoryRegion{r.base, r.size};
        }
    }
    return HK_MemoryRegion{nullptr, 0};
}

bool hk_memory_region_contains(HK_MemoryRegionId id, const void *addr, size_t len)
{
    const HK_MemoryRegion r = hk_memory_region(id);
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    const uintptr_t b = reinterpret_cast<uintptr_t>(r.base);
    return r.base != nullptr && a >= b && len <= r.size && a - b <= r.size - len;
}

// The kernel calls on the Cortex-M4F, on the scheduling core of
// HK_ArmCore.cpp. The rules are the host kernel's: fixed priorities, FIFO
// among equals, no time slicing, mutex waiters by priority then arrival,
// semaphore waiters by arrival, priority inheritance down the chain of
// owners, forced release with the former owner's late unlock ignored.
#include "platform/kernel/armv7m/HK_ArmCore.hpp"

#if defined(HK_TARGET_ARM)

#include <cstring>

using namespace hk_arm;

namespace {

tprio_t max_prio(tprio_t a, tprio_t b)
{
    return a > b ? a : b;
}

// Scans the whole queue because append keeps arrival order, not priority order. An empty queue
// gives 0, below any priority check_prio lets through, so a mutex nobody waits for adds nothing in
// recompute_prio.
tprio_t highest_waiter(const mutex_t *mp)
{
    tprio_t p = 0;
    for (const thread_t *w = mp->queue; w != nullptr; w = w->qnext) {
        p = max_prio(p, w->prio);
    }
    return p;
}

// The priority tp is owed: its base, or the highest waiter on a mutex it holds.
void recompute_prio(thread_t *tp)
{
    tprio_t p = tp->realprio;
    for (const mutex_t *m = tp->mtxlist; m != nullptr; m = m->next) {
        p = max_prio(p, highest_waiter(m));
    }
    tp->prio = p;
}

// Walks by the address of each link, so unlinking the head needs no special case. If the mutex is
// not on the list, the list stays as it is and just mp->next is cleared.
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

// Starts a fresh ownership with a count of 1. A mutex has a single next link and so fits on one
// thread's mtxlist at a time: a former owner must have been through remove_owned first.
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
    // best is the address of the link to the chosen waiter, so that waiter can be cut out of
    // mid-queue without a second walk. The strict comparison keeps the earliest of equals:
    // priorities 10, 20, 20 yield the second entry.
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
    w->wtmtxp = nullptr;
    // Ownership comes first so that the waiters still queued count towards w's priority. Both
    // steps precede wake, because make_ready compares that priority with the running thread's.
    take_ownership(mp, w);
    recompute_prio(w);
    wake(w, MSG_OK);
}

void append(thread_t **queue, thread_t *tp)
{
    tp->qnext = nullptr;
    while (*queue != nullptr) {
        queue = &(*queue)->qnext;
    }
    *queue = tp;
}

// A thread-context call made of its S-class form: the lock for the call's
// lifetime, then a scheduling point.
class LockedCall {
public:
    LockedCall() { set_basepri(KERNEL_BASEPRI); }
    ~LockedCall()
    {
        // The return value is already computed when this runs. If the call made a higher-priority
        // thread ready, that thread runs here and the caller returns later.
        reschedule_s();
        set_basepri(0);
    }
    LockedCall(const LockedCall &) = delete;
    LockedCall &operator=(const LockedCall &) = delete;
};

void check_prio(tprio_t prio)
{
    // create_thread keeps a thread of priority 0 out of the registry, which is where pick looks
    // for ready threads, so an ordinary thread at 0 would not be chosen.
    if (prio == 0) {
        fatal("priority 0 is not a thread priority (1..255)");
    }
}

void sleep_us(uint64_t usec)
{
    const LockedCall lock;
    // The lock spans both steps, so the deadline is set and the state is HK_THREAD_SLEEPING, which
    // expire checks for, before the lock opens.
    arm_timeout(core().current, usec);
    block_current(HK_THREAD_SLEEPING);
}

} // namespace

// ---------------------------------------------------------------------------
// Threads and registry
// ---------------------------------------------------------------------------

thread_t *chThdCreateStatic(void *wa, size_t size, tprio_t prio, tfunc_t fn, void *arg)
{
    check_prio(prio);
    const LockedCall lock;
    return create_thread(wa, size, prio, fn, arg, nullptr, false);
}

thread_t *chThdCreateFromHeap(memory_heap_t *heap, size_t size, const char *name, tprio_t prio,
                              tfunc_t fn, void *arg)
{
    check_prio(prio);
    // Answers with nullptr what create_thread would treat as fatal, so a bad size from the caller
    // does not halt the system.
    if (fn == nullptr || size < sizeof(thread_t) + sizeof(ThreadExt) + 128) {
        return nullptr;
    }
    void *wa = chHeapAllocAligned(heap, size, 8);
    if (wa == nullptr) {
        return nullptr;
    }
    const LockedCall lock;
    // The record goes to the top of the block as the heap reports its size; wasize is then set to
    // the size asked for. The new thread cannot run in between, as the switch waits for the lock
    // to open.
    thread_t *tp = create_thread(wa, chHeapGetSize(wa), prio, fn, arg, name, true);
    tp->wasize = uint32_t(size);
    return tp;
}

thread_t *chThdGetSelfX()
{
    return core().current;
}

tprio_t chThdGetPriorityX()
{
    return core().current->prio;
}

tprio_t chThdSetPriority(tprio_t newprio)
{
    check_prio(newprio);
    const LockedCall lock;
    thread_t *tp = core().current;
    const tprio_t old = tp->realprio;
    // A prio above realprio is inherited and must not be cut short. With base 64 and inherited
    // 100, setting 80 leaves prio at 100 and changes just the base; the next recompute_prio then
    // works from 80.
    if (tp->prio == tp->realprio || newprio > tp->prio) {
        tp->prio = newprio;
    }
    tp->realprio = newprio;
    return old;
}

void chThdYield()
{
    const LockedCall lock;
    Core &k = core();
    // pick skips the caller, whose state is still HK_THREAD_CURRENT. Making it READY with a back
    // number puts it behind its equals; left as CURRENT, hk_arm_switch would treat it as preempted
    // and put it in front.
    const thread_t *best = pick();
    if (best != nullptr && best->prio >= k.current->prio) {
        k.current->state = HK_THREAD_READY;
        k.current->ready_seq = k.back_seq++;
        block_current(HK_THREAD_READY);
    }
}

void chThdExit(msg_t msg)
{
    exit_current(msg);
}

void chRegSetThreadName(const char *name)
{
    core().current->name = name;
}

const char *chRegGetThreadNameX(thread_t *tp)
{
    return tp != nullptr ? tp->name : nullptr;
}

thread_t *chRegFirstThread()
{
    return core().reg_first;
}

thread_t *chRegNextThread(thread_t *tp)
{
    return tp != nullptr ? tp->newer : nullptr;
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
    // Zero arms no timer. The LockedCall destructor still gives a scheduling point, at which a
    // thread of higher priority may run but an equal does not.
    if (us == 0) {
        const LockedCall lock;
        return;
    }
    sleep_us(us);
}

void chThdSleepMilliseconds(uint32_t ms)
{
    if (ms == 0) {
        const LockedCall lock;
        return;
    }
    // The product is formed in 64 bits: in 32 bits it would wrap from 4,294,968 ms, a little over
    // 71 minutes.
    sleep_us(uint64_t(ms) * 1000u);
}

msg_t chThdSuspendTimeoutS(thread_reference_t *trp, sysinterval_t t)
{
    if (t == TIME_IMMEDIATE) {
        return MSG_TIMEOUT;
    }
    thread_t *tp = core().current;
    *trp = tp;
    // Remembers where the reference is stored so that expire can clear it on a timeout; a later
    // chThdResumeI then finds nullptr and does nothing. The variable must stay valid for the whole
    // wait.
    tp->wtobjp = trp;
    arm_timeout(tp, t);
    block_current(HK_THREAD_SUSPENDED);
    // Holds the resumer's message, or MSG_TIMEOUT if expire ended the wait.
    return tp->rdymsg;
}

msg_t chThdSuspendS(thread_reference_t *trp)
{
    thread_t *tp = core().current;
    *trp = tp;
    tp->wtobjp = trp;
    block_current(HK_THREAD_SUSPENDED);
    return tp->rdymsg;
}

void chThdResumeI(thread_reference_t *trp, msg_t msg)
{
    // The reference is cleared before the wake, so one suspend takes one resume and a repeated
    // call returns at the null check. The lock must be held.
    thread_t *tp = *trp;
    if (tp == nullptr) {
        return;
    }
    *trp = nullptr;
    if (tp->state == HK_THREAD_SUSPENDED) {
        wake(tp, msg);
    }
}

void chThdResumeS(thread_reference_t *trp, msg_t msg)
{
    chThdResumeI(trp, msg);
    reschedule_s();
}

// ---------------------------------------------------------------------------
// Kernel lock
// ---------------------------------------------------------------------------

void chSysLock()
{
    // This pair does not nest. Code that may run with the lock held uses chSysGetStatusAndLockX
    // instead.
    if (locked()) {
        fatal("chSysLock: the kernel lock is already held");
    }
    set_basepri(KERNEL_BASEPRI);
}

void chSysUnlock()
{
    // A switch pended under the lock is taken once the level drops, so the caller can lose the
    // processor here.
    set_basepri(0);
}

void chSysLockFromISR()
{
    set_basepri(KERNEL_BASEPRI);
}

void chSysUnlockFromISR()
{
    set_basepri(0);
}

void chSchRescheduleS()
{
    reschedule_s();
}

syssts_t chSysGetStatusAndLockX()
{
    // A nonzero level means the lock was already held and stays untouched. chSysRestoreStatusX
    // opens the lock for a saved 0 alone, so inner pairs leave an outer lock closed.
    const uint32_t was = get_basepri();
    if (was == 0) {
        set_basepri(KERNEL_BASEPRI);
    }
    return was;
}

void chSysRestoreStatusX(syssts_t sts)
{
    if (sts == 0) {
        // In an interrupt, a switch already pended waits for the handler to finish; before
        // kernel_start has ended there may be no current thread to compare with.
        if (!in_isr() && core().started) {
            reschedule_s();
        }
        set_basepri(0);
    }
}

bool chSysIsInISRX()
{
    return in_isr();
}

void chSysHalt(const char *reason)
{
    // Interrupts are masked first, so the hook runs with no handler or thread switch coming in,
    // and the loop keeps the call from returning.
    __asm volatile("cpsid i" ::: "memory");
    if (core().hooks.system_halt != nullptr) {
        core().hooks.system_halt(reason);
    }
    for (;;) {
    }
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

systime_t chVTGetSystemTimeX()
{
    return counter16();
}

systimestamp_t chVTGetTimeStampI()
{
    return now_us();
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

void chMtxObjectInit(mutex_t *mp)
{
    // All zero is a free mutex: no owner, count 0, no waiters, on no thread's list.
    memset(static_cast<void *>(mp), 0, sizeof *mp);
}

void chMtxLock(mutex_t *mp)
{
    const LockedCall lock;
    chMtxLockS(mp);
}

void chMtxLockS(mutex_t *mp)
{
    thread_t *self = core().current;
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
        // With self at 100, an owner at 50 that itself waits for a mutex held by a thread at 60,
        // both are raised to 100. The walk ends at an owner already as high, or at one not waiting
        // for a mutex.
        tp->prio = self->prio;
        tp = tp->state == HK_THREAD_WTMTX && tp->wtmtxp != nullptr ? tp->wtmtxp->owner : nullptr;
    }
    // Plain arrival order is enough: hand_over reads the priorities at release time, so a waiter
    // raised meanwhile needs no requeueing.
    append(&mp->queue, self);
    self->wtmtxp = mp;
    block_current(HK_THREAD_WTMTX);
    // hand_over made us the owner before waking us.
}

bool chMtxTryLock(mutex_t *mp)
{
    const LockedCall lock;
    return chMtxTryLockS(mp);
}

// Failure leaves no trace: the caller is not queued and lends the owner no priority.
bool chMtxTryLockS(mutex_t *mp)
{
    thread_t *self = core().current;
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
    const LockedCall lock;
    chMtxUnlockS(mp);
}

void chMtxUnlockS(mutex_t *mp)
{
    thread_t *self = core().current;
    if (mp->owner != self) {
        // The mutex was taken from this thread (or never held): ignore.
        core().stale_unlocks++;
        return;
    }
    // Locks nest, so a mutex locked twice by its owner is passed on at the second unlock.
    if (--mp->cnt > 0) {
        return;
    }
    remove_owned(self, mp);
    // Drops any lent priority before the hand-over. A thread of base 50 raised to 100 by its
    // waiter is back at 50 when make_ready compares the two, so the waiter's switch gets pended.
    recompute_prio(self);
    hand_over(mp);
}

void chMtxForceReleaseS(mutex_t *mp)
{
    thread_t *owner = mp->owner;
    if (owner == nullptr) {
        return;
    }
    // Ends the ownership whatever its nesting count, since hand_over sets the count anew. The
    // former owner's later unlock then fails the owner test in chMtxUnlockS and is just counted.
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
    return core().stale_unlocks;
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
    const LockedCall lock;
    return chSemWaitS(sp);
}

msg_t chSemWaitS(semaphore_t *sp)
{
    // A negative count is the number of queued waiters. From 1, the first wait leaves 0 and
    // passes; the second leaves -1 and queues.
    if (--sp->cnt >= 0) {
        return MSG_OK;
    }
    thread_t *self = core().current;
    append(&sp->queue, self);
    self->wtobjp = sp;
    block_current(HK_THREAD_WTSEM);
    return self->rdymsg;
}

msg_t chSemWaitTimeout(semaphore_t *sp, sysinterval_t t)
{
    const LockedCall lock;
    return chSemWaitTimeoutS(sp, t);
}

msg_t chSemWaitTimeoutS(semaphore_t *sp, sysinterval_t t)
{
    if (sp->cnt > 0) {
        sp->cnt--;
        return MSG_OK;
    }
    if (t == TIME_IMMEDIATE) {
        return MSG_TIMEOUT;
    }
    thread_t *self = core().current;
    // Counted only once the thread is sure to queue, so an immediate timeout leaves the count
    // alone. If the wait expires, expire adds the 1 back.
    sp->cnt--;
    append(&sp->queue, self);
    self->wtobjp = sp;
    arm_timeout(self, t);
    block_current(HK_THREAD_WTSEM);
    return self->rdymsg;
}

void chSemSignal(semaphore_t *sp)
{
    const LockedCall lock;
    chSemSignalI(sp);
}

void chSemSignalI(semaphore_t *sp)
{
    // A result of 0 or less means someone was queued: from -2, the signal gives -1 and wakes the
    // longest waiter. That thread does not touch the count again.
    if (++sp->cnt <= 0) {
        thread_t *w = sp->queue;
        sp->queue = w->qnext;
        w->qnext = nullptr;
        wake(w, MSG_OK);
    }
}

void chSemResetI(semaphore_t *sp, cnt_t n)
{
    // The waiters' decrements are not undone one by one, because the count is overwritten with n
    // once the queue is empty.
    while (sp->queue != nullptr) {
        thread_t *w = sp->queue;
        sp->queue = w->qnext;
        w->qnext = nullptr;
        wake(w, MSG_RESET);
    }
    sp->cnt = n;
}

cnt_t chSemGetCounterI(semaphore_t *sp)
{
    return sp->cnt;
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

void chEvtSignal(thread_t *tp, eventmask_t mask)
{
    const LockedCall lock;
    chEvtSignalI(tp, mask);
}

void chEvtSignalI(thread_t *tp, eventmask_t mask)
{
    // The bits are kept even when the thread is not waiting for them, so its next wait finds them
    // without blocking.
    tp->epending |= mask;
    if (tp->state == HK_THREAD_WTOREVT && (tp->epending & tp->ewmask) != 0) {
        wake(tp, MSG_OK);
    }
}

eventmask_t chEvtWaitAny(eventmask_t mask)
{
    const LockedCall lock;
    thread_t *self = core().current;
    if ((self->epending & mask) == 0) {
        self->ewmask = mask;
        block_current(HK_THREAD_WTOREVT);
    }
    // Takes just the bits asked for: with 0x5 pending and a mask of 0x1, it returns 0x1 and leaves
    // 0x4 for a later wait.
    const eventmask_t got = self->epending & mask;
    self->epending &= ~got;
    return got;
}

eventmask_t chEvtWaitAnyTimeout(eventmask_t mask, sysinterval_t t)
{
    const LockedCall lock;
    thread_t *self = core().current;
    if ((self->epending & mask) == 0) {
        if (t == TIME_IMMEDIATE) {
            return 0;
        }
        self->ewmask = mask;
        arm_timeout(self, t);
        block_current(HK_THREAD_WTOREVT);
    }
    // Reads the pending bits rather than rdymsg. A timeout normally gives 0, but an event
    // signalled after the expiry and before this thread runs is still returned.
    const eventmask_t got = self->epending & mask;
    self->epending &= ~got;
    return got;
}

eventmask_t chEvtGetAndClearEvents(eventmask_t mask)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    thread_t *self = core().current;
    const eventmask_t got = self->epending & mask;
    self->epending &= ~got;
    chSysRestoreStatusX(sts);
    return got;
}

void chEvtAddEvents(eventmask_t mask)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    // No wake is needed, since the thread that gets the bits is the one running.
    core().current->epending |= mask;
    chSysRestoreStatusX(sts);
}

void chEvtObjectInit(event_source_t *esp)
{
    esp->next = nullptr;
}

void chEvtRegisterMaskWithFlags(event_source_t *esp, event_listener_t *elp, eventmask_t events,
                                eventflags_t wflags)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    // Events go to the thread that registers. The listener must not be on the list already:
    // pushing the head again would link it to itself and broadcasts would loop.
    elp->listener = core().current;
    elp->events = events;
    elp->flags = 0;
    elp->wflags = wflags;
    elp->next = esp->next;
    esp->next = elp;
    chSysRestoreStatusX(sts);
}

void chEvtUnregister(event_source_t *esp, event_listener_t *elp)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    event_listener_t **pp = &esp->next;
    while (*pp != nullptr && *pp != elp) {
        pp = &(*pp)->next;
    }
    if (*pp == elp) {
        *pp = elp->next;
    }
    chSysRestoreStatusX(sts);
}

void chEvtBroadcastFlags(event_source_t *esp, eventflags_t flags)
{
    const LockedCall lock;
    chEvtBroadcastFlagsI(esp, flags);
}

void chEvtBroadcastFlagsI(event_source_t *esp, eventflags_t flags)
{
    for (event_listener_t *elp = esp->next; elp != nullptr; elp = elp->next) {
        // Flags are collected even when wflags does not select them. With wflags 0x2, a broadcast
        // of 0x1 is stored silently; a later 0x2 signals, and chEvtGetAndClearFlags returns 0x3. A
        // broadcast of 0 signals every listener.
        elp->flags |= flags;
        if (flags == 0 || (flags & elp->wflags) != 0) {
            chEvtSignalI(elp->listener, elp->events);
        }
    }
}

eventflags_t chEvtGetAndClearFlags(event_listener_t *elp)
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const eventflags_t got = elp->flags;
    elp->flags = 0;
    chSysRestoreStatusX(sts);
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
    const LockedCall lock;
    chVTSetI(vtp, delay, fn, par);
}

void chVTSetI(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t fn, void *par)
{
    // func doubles as the armed mark, so a timer without a callback would look idle to chVTResetI
    // and chVTIsArmedI.
    if (fn == nullptr) {
        fatal("chVTSetI: no callback");
    }
    chVTResetI(vtp);
    vtp->func = fn;
    vtp->par = par;
    // A delay of 0 becomes 1 µs, which puts the deadline after the time just read.
    timer_insert(vtp, now_us() + (delay == 0 ? 1u : delay));
}

void chVTReset(virtual_timer_t *vtp)
{
    const LockedCall lock;
    chVTResetI(vtp);
}

void chVTResetI(virtual_timer_t *vtp)
{
    if (vtp->func != nullptr) {
        timer_remove(vtp);
    }
}

bool chVTIsArmedI(const virtual_timer_t *vtp)
{
    return vtp->func != nullptr;
}

// ---------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------

void hk_kernel_set_hooks(const HK_KernelHooks &hooks)
{
    core().hooks = hooks;
}

#endif

// The real-time kernel API the board port is written against.
//
// The board runs on a small preemptive kernel: threads with fixed priorities
// 1..255 (a higher number runs first), recursive mutexes with priority
// inheritance and a forced release, counting semaphores, per-thread event
// flags, event sources with flags, virtual timers whose callbacks run in
// interrupt context, a kernel lock that masks interrupts, a 64-bit time stamp
// and heaps. The calls keep the kernel's own names; this header declares
// them and the records the board port reads (thread name, priorities, stack
// base, wait state, mutex owner).
//
// On the chip these calls are the kernel's. In the host build they are
// implemented under platform/kernel/host on a simulated single CPU: exactly
// one kernel thread runs at a time, time is virtual, and interrupts are
// events scheduled by the simulated peripherals (see platform/kernel/DESIGN.md).
// Nothing here names a host type, so the header compiles in both builds.
//
// Naming of the call classes, as the board port relies on them:
//   ...X()  may be called from any context, with or without the lock.
//   ...I()  interrupt-safe: call with the kernel lock held or from an
//           interrupt handler; never blocks and never switches thread.
//   ...S()  call with the kernel lock held from a thread; may switch thread
//           and returns with the lock still held.
//   others  thread context, kernel lock not held; may block.
// Calling a thread-only call from an interrupt handler, or a call with the
// wrong lock state, stops the host build with a message naming the call.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------

// Thread priority, 1 (lowest) to 255 (highest).
using tprio_t = uint8_t;
// Message passed to a woken thread; MSG_OK, MSG_TIMEOUT, MSG_RESET or a
// value given to chThdResumeI.
using msg_t = int32_t;
// Interval of 1 µs ticks. 0 (TIME_IMMEDIATE) means "do not wait"; every
// other value, 65535 included, is a finite wait of that many microseconds.
// Waiting without limit uses the calls without a timeout (chSemWait,
// chEvtWaitAny, chThdSuspendS, chMtxLock).
using sysinterval_t = uint16_t;
// The free-running 16-bit system counter, 1 µs per count.
using systime_t = uint16_t;
// Microseconds since the kernel started, 64-bit (never wraps in practice).
using systimestamp_t = uint64_t;
using eventmask_t = uint32_t;
using eventflags_t = uint32_t;
// Saved lock state, from chSysGetStatusAndLockX.
using syssts_t = uint32_t;
using cnt_t = int32_t;

constexpr msg_t MSG_OK = 0;
constexpr msg_t MSG_TIMEOUT = -1;
constexpr msg_t MSG_RESET = -2;

constexpr sysinterval_t TIME_IMMEDIATE = 0;
constexpr sysinterval_t TIME_MAX_INTERVAL = 0xFFFF;

constexpr tprio_t LOWPRIO = 2;
constexpr tprio_t NORMALPRIO = 128;
constexpr tprio_t HIGHPRIO = 255;

constexpr eventmask_t ALL_EVENTS = 0xFFFFFFFFu;
constexpr eventmask_t EVENT_MASK(unsigned eid)
{
    return eventmask_t(1u) << eid;
}

// The byte every stack is filled with when its thread is created; the stack
// checks count the words that still hold it.
constexpr uint8_t HK_STACK_FILL_BYTE = 0x55;

struct thread_t;
struct mutex_t;
struct semaphore_t;
struct virtual_timer_t;
struct memory_heap_t;

// Thread body. The thread ends when it returns.
using tfunc_t = void (*)(void *arg);
// Virtual timer callback, run in interrupt context.
using vtfunc_t = void (*)(virtual_timer_t *vtp, void *arg);
// A slot that holds a suspended thread (chThdSuspendTimeoutS/chThdResumeI).
using thread_reference_t = thread_t *;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Wait state of a thread, as the board port reads it from `state`.
enum HK_ThreadState : uint8_t {
    HK_THREAD_READY = 0, // ready to run (or running)
    HK_THREAD_CURRENT,   // the running thread
    HK_THREAD_SLEEPING,  // chThdSleep
    HK_THREAD_SUSPENDED, // chThdSuspendS / chThdSuspendTimeoutS
    HK_THREAD_WTMTX,     // waiting for the mutex in `wtmtxp`
    HK_THREAD_WTSEM,     // waiting on a semaphore
    HK_THREAD_WTOREVT,   // chEvtWaitAny / chEvtWaitAnyTimeout
    HK_THREAD_FINAL,     // its function returned
};

struct alignas(8) thread_t {
    const char *name;     // up to 16 characters shown in thread lists
    tprio_t prio;         // current priority, raised by priority inheritance
    tprio_t realprio;     // base priority, set at creation or chThdSetPriority
    uint8_t state;        // HK_ThreadState
    uint8_t from_heap;    // 1 when its working area came from a heap
    uint8_t *wabase;      // low end of the working area; the record sits
                          // above the stack, so stack size = record - wabase
    mutex_t *wtmtxp;      // the mutex waited for, when state is HK_THREAD_WTMTX
    void *wtobjp;         // the semaphore or reference waited on, else null
    mutex_t *mtxlist;     // mutexes held, most recently locked first
    eventmask_t epending; // events signalled and not yet taken
    eventmask_t ewmask;   // events waited for in HK_THREAD_WTOREVT
    msg_t rdymsg;         // message of the last wake-up
    thread_t *older;      // registry: previous thread in creation order
    thread_t *newer;      // registry: next thread in creation order
    thread_t *qnext;      // next thread in the same wait queue
    uint32_t wasize;      // working-area size asked for at creation, bytes
    uint64_t ready_seq;   // kernel private: order among ready or waiting
    void *host;           // kernel private
};

struct mutex_t {
    thread_t *owner; // null when free
    mutex_t *next;   // next mutex in the owner's list
    cnt_t cnt;       // recursion depth of the owner
    thread_t *queue; // waiting threads in arrival order
};

struct semaphore_t {
    cnt_t cnt;       // > 0: available units; < 0: -(waiting threads)
    thread_t *queue; // waiting threads in arrival order
};

struct event_listener_t;
struct event_source_t {
    event_listener_t *next; // registered listeners
};

struct event_listener_t {
    event_listener_t *next;
    thread_t *listener;  // the thread to signal
    eventmask_t events;  // events signalled on that thread
    eventflags_t flags;  // flags broadcast and not yet taken
    eventflags_t wflags; // flags that cause a signal (all when 0 broadcast)
};

struct virtual_timer_t {
    vtfunc_t func; // null when not armed
    void *par;
    uint64_t due_us;       // kernel private: fire time
    uint64_t seq;          // kernel private: order among equal fire times
    virtual_timer_t *next; // kernel private: next armed timer (chip kernel)
};

// A block header sits in front of every block: 8 bytes.
struct memory_heap_block_t {
    union {
        memory_heap_t *heap;       // allocated: the owning heap
        memory_heap_block_t *next; // free: the next free block by address
    };
    uint32_t size; // payload bytes, a multiple of 8
};

struct memory_heap_t {
    uint8_t *base;             // first byte of the managed area
    uint32_t size;             // managed bytes
    memory_heap_block_t *free; // free blocks in address order
};

// ---------------------------------------------------------------------------
// Threads and registry
// ---------------------------------------------------------------------------

// Creates a thread in the working area wa (size bytes, 8-byte aligned; the
// thread record is placed at its top and the rest, filled with 0x55, is the
// stack) and makes it ready; it runs at once when prio is above the caller's.
// wa must stay valid until the thread ends. Thread context. Stops the
// system when size cannot hold the record and a minimal stack.
thread_t *chThdCreateStatic(void *wa, size_t size, tprio_t prio, tfunc_t fn, void *arg);
// The same with a working area of size bytes from heap (null: the default
// heap); the area goes back to the heap when the thread ends. Returns null
// when the heap cannot supply it.
thread_t *chThdCreateFromHeap(memory_heap_t *heap, size_t size, const char *name, tprio_t prio,
                              tfunc_t fn, void *arg);
// The running thread (in an interrupt handler: the interrupted thread).
thread_t *chThdGetSelfX();
tprio_t chThdGetPriorityX();
// Sets the caller's base priority. The current priority follows unless
// inheritance holds it higher. Returns the previous base priority;
// reschedules.
tprio_t chThdSetPriority(tprio_t newprio);
// Gives the processor to the next ready thread of the same priority.
void chThdYield();
// Ends the calling thread.
[[noreturn]] void chThdExit(msg_t msg);
void chRegSetThreadName(const char *name);
const char *chRegGetThreadNameX(thread_t *tp);
// Registry walk in creation order: the first thread, then each next one;
// null at the end.
thread_t *chRegFirstThread();
thread_t *chRegNextThread(thread_t *tp);

// ---------------------------------------------------------------------------
// Sleep, suspend and resume
// ---------------------------------------------------------------------------

// Sleeps t ticks (µs); 0 returns at once.
void chThdSleep(sysinterval_t t);
void chThdSleepMicroseconds(uint32_t us);
void chThdSleepMilliseconds(uint32_t ms);
// Kernel lock held: stores the caller in *trp and suspends it until
// chThdResumeI(trp, msg) (returns msg) or t ticks pass (returns MSG_TIMEOUT,
// *trp cleared). t = 0 returns MSG_TIMEOUT at once.
msg_t chThdSuspendTimeoutS(thread_reference_t *trp, sysinterval_t t);
msg_t chThdSuspendS(thread_reference_t *trp);
// Wakes the thread held in *trp with msg and clears *trp; nothing when
// *trp is null. I-class: no switch until the next scheduling point.
void chThdResumeI(thread_reference_t *trp, msg_t msg);
// The same from a thread with the lock held, switching when the woken
// thread has a higher priority.
void chThdResumeS(thread_reference_t *trp, msg_t msg);

// ---------------------------------------------------------------------------
// Kernel lock
// ---------------------------------------------------------------------------

// Masks interrupts (simulated peripheral events wait until the lock is
// released). Does not nest: locking twice stops the system.
void chSysLock();
void chSysUnlock();
void chSysLockFromISR();
void chSysUnlockFromISR();
// Switches to a higher-priority ready thread, if any. Lock held.
void chSchRescheduleS();
// Returns the lock state and takes the lock when it was not held.
syssts_t chSysGetStatusAndLockX();
// Releases the lock when sts says it was not held before.
void chSysRestoreStatusX(syssts_t sts);
// True in an interrupt handler.
bool chSysIsInISRX();
// Stops the system: calls the halt hook and never returns.
[[noreturn]] void chSysHalt(const char *reason);

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// The 16-bit free-running counter. Each read of the clock costs the reader
// a little time, so a loop that spins on it still lets time pass.
systime_t chVTGetSystemTimeX();
// 64-bit µs since start. I-class.
systimestamp_t chVTGetTimeStampI();

// ---------------------------------------------------------------------------
// Mutexes (recursive, priority inheritance)
// ---------------------------------------------------------------------------

void chMtxObjectInit(mutex_t *mp);
// Takes mp, waiting without limit; a second lock by the owner nests.
// While waiting, the owner (and the owner of any mutex it waits on) runs
// at least at the caller's priority.
void chMtxLock(mutex_t *mp);
void chMtxLockS(mutex_t *mp);
// One attempt; true when taken (or nested).
bool chMtxTryLock(mutex_t *mp);
bool chMtxTryLockS(mutex_t *mp);
// Undoes one lock by the caller. The last unlock passes the mutex to the
// highest-priority waiter and drops the caller's inherited priority. An
// unlock by a thread that does not own mp (its mutex was taken from it by
// chMtxForceReleaseS) changes nothing and is counted.
void chMtxUnlock(mutex_t *mp);
void chMtxUnlockS(mutex_t *mp);
// Lock held: takes mp from its owner whatever its nesting depth, ends the
// priority the owner inherited through it and passes it to the highest
// waiter. Nothing when mp is free.
void chMtxForceReleaseS(mutex_t *mp);
// True when a thread waits for mp.
bool chMtxQueueNotEmptyS(mutex_t *mp);
// Unlocks by threads that no longer owned the mutex, since start.
uint32_t hk_kernel_stale_unlock_count();

// ---------------------------------------------------------------------------
// Counting semaphores
// ---------------------------------------------------------------------------

void chSemObjectInit(semaphore_t *sp, cnt_t n);
// Takes one unit, waiting without limit. MSG_OK, or MSG_RESET after
// chSemResetI.
msg_t chSemWait(semaphore_t *sp);
msg_t chSemWaitS(semaphore_t *sp);
// Takes one unit, waiting at most t ticks; MSG_TIMEOUT when none came.
// t = 0 only tries.
msg_t chSemWaitTimeout(semaphore_t *sp, sysinterval_t t);
msg_t chSemWaitTimeoutS(semaphore_t *sp, sysinterval_t t);
// Adds one unit or wakes the longest waiter (waiters are served in order).
void chSemSignal(semaphore_t *sp);
void chSemSignalI(semaphore_t *sp);
// Sets the count to n, waking every waiter with MSG_RESET.
void chSemResetI(semaphore_t *sp, cnt_t n);
cnt_t chSemGetCounterI(semaphore_t *sp);

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

// Adds mask to tp's pending events, waking it when it waits for one of them.
void chEvtSignal(thread_t *tp, eventmask_t mask);
void chEvtSignalI(thread_t *tp, eventmask_t mask);
// Waits until one of mask is pending; returns and clears the pending ones
// of mask. With t ticks: returns 0 after t ticks without any; t = 0 only
// looks.
eventmask_t chEvtWaitAny(eventmask_t mask);
eventmask_t chEvtWaitAnyTimeout(eventmask_t mask, sysinterval_t t);
// Returns the caller's pending events of mask and clears them.
eventmask_t chEvtGetAndClearEvents(eventmask_t mask);
void chEvtAddEvents(eventmask_t mask);

void chEvtObjectInit(event_source_t *esp);
// Registers the calling thread on esp: a broadcast with flags matching
// wflags signals events on it.
void chEvtRegisterMaskWithFlags(event_source_t *esp, event_listener_t *elp, eventmask_t events,
                                eventflags_t wflags);
void chEvtUnregister(event_source_t *esp, event_listener_t *elp);
// Adds flags to every listener; signals the listener's events when
// flags is 0 or meets its wflags.
void chEvtBroadcastFlags(event_source_t *esp, eventflags_t flags);
void chEvtBroadcastFlagsI(event_source_t *esp, eventflags_t flags);
// Returns the listener's flags and clears them.
eventflags_t chEvtGetAndClearFlags(event_listener_t *elp);

// ---------------------------------------------------------------------------
// Virtual timers (callbacks in interrupt context)
// ---------------------------------------------------------------------------

void chVTObjectInit(virtual_timer_t *vtp);
// Arms vtp to call fn(vtp, par) delay ticks from now (a delay of 0 counts
// as 1); re-arms it when already armed. Re-arming from inside the callback
// is allowed.
void chVTSet(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t fn, void *par);
void chVTSetI(virtual_timer_t *vtp, sysinterval_t delay, vtfunc_t fn, void *par);
// Disarms vtp; nothing when it is not armed.
void chVTReset(virtual_timer_t *vtp);
void chVTResetI(virtual_timer_t *vtp);
bool chVTIsArmedI(const virtual_timer_t *vtp);

// ---------------------------------------------------------------------------
// Heaps
// ---------------------------------------------------------------------------

// Manages size bytes at base (8-aligned) as a heap. Thread context.
void chHeapObjectInit(memory_heap_t *heapp, void *base, size_t size);
// A block of size bytes from heapp (null: the default heap on main RAM),
// aligned to align (a power of two, at least 8); null when none fits or
// size is 0. Contents are not cleared.
void *chHeapAllocAligned(memory_heap_t *heapp, size_t size, unsigned align);
void *chHeapAlloc(memory_heap_t *heapp, size_t size);
// Returns p to the heap it came from. Stops the system on a pointer that
// is no heap block or is already free.
void chHeapFree(void *p);
// Size of the block p, as recorded (size asked for, rounded up to 8).
size_t chHeapGetSize(const void *p);
// Free bytes in total and the largest free block of heapp (null: default);
// returns the number of free fragments. Either pointer may be null.
size_t chHeapStatus(memory_heap_t *heapp, size_t *totalp, size_t *largestp);
// Core memory not yet handed to a heap. The default heap takes all of its
// region at start, so this is 0.
size_t chCoreGetStatusX();

// ---------------------------------------------------------------------------
// Memory regions
// ---------------------------------------------------------------------------

// The chip's memories and the areas the firmware must know the bounds of.
// On the chip these come from the linker script; in the host build they are
// memory the host mapped at start, at addresses that have nothing to do
// with the chip's. Every address check (DMA-safe memory, which heap holds a
// block, flash reads) uses these bounds.
enum class HK_MemoryRegionId : uint8_t {
    MAIN_RAM,      // 128 KB, reachable by DMA
    CCM_RAM,       // 64 KB core-coupled, not reachable by DMA
    FLASH,         // 1 MB program flash, erased to 0xFF
    MAIN_HEAP,     // the part of MAIN_RAM the default heap manages
    PROCESS_STACK, // the main thread's stack (7168 bytes, in MAIN_RAM)
    ISR_STACK,     // the interrupt stack (1536 bytes, in MAIN_RAM)
};

struct HK_MemoryRegion {
    uint8_t *base; // first byte; null before the kernel started
    uint32_t size; // bytes
};

HK_MemoryRegion hk_memory_region(HK_MemoryRegionId id);
// True when [addr, addr + len) lies inside region id.
bool hk_memory_region_contains(HK_MemoryRegionId id, const void *addr, size_t len);

// ---------------------------------------------------------------------------
// Fault entry and hooks
// ---------------------------------------------------------------------------

// What the processor reports on a fault, as the fault handlers read it.
enum class HK_FaultKind : uint8_t {
    NMI,            // exception 2
    HARD_FAULT,     // exception 3
    MEMORY_FAULT,   // exception 4 (memory management)
    USAGE_FAULT,    // exception 6
    STACK_OVERFLOW, // a thread's stack guard was hit
    PURE_VIRTUAL,   // a pure virtual function was called
};

struct HK_FaultContext {
    HK_FaultKind kind;
    uint32_t ipsr;    // exception number
    uint32_t bfar;    // bus-fault address
    uint32_t mmfar;   // memory-management fault address
    uint32_t icsr;    // interrupt control and state
    uint32_t lr;      // return address stacked by the fault
    thread_t *thread; // the thread that faulted
};

// Functions the kernel calls; any may be null. On the chip the vector
// table and kernel hooks call the board port's functions; the host kernel
// calls what was registered here.
struct HK_KernelHooks {
    // A fault on the running thread (all kinds but STACK_OVERFLOW). Runs in
    // the faulting thread; should not return (on the chip it loops until
    // the watchdog resets the board; here it may call chSysHalt).
    void (*fault)(const HK_FaultContext &ctx);
    // tp's stack guard was hit; runs in tp.
    void (*stack_overflow)(thread_t *tp);
    // chSysHalt was called; the reason is the text given to it.
    void (*system_halt)(const char *reason);
};

// Registers the hooks (copied). Call before the first fault can happen.
void hk_kernel_set_hooks(const HK_KernelHooks &hooks);

// Waits with timeouts on semaphores, events and suspended-thread slots,
// event sources with flags, and virtual timers.
#include "tests/platform/kernel/KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace kernel_test;

namespace {

// How each wait call is made, for the timeout table.
enum class Wait { SEMAPHORE, EVENTS, SUSPEND };

// What one wait reported: whether it ended by timeout, and the virtual time between the call and
// its return.
struct WaitOutcome {
    bool timed_out;
    uint64_t waited_us;
};

// Waits once with timeout t; when signal_at_us is non-zero an interrupt
// gives what is waited for at that time.
WaitOutcome wait_once(Wait kind, sysinterval_t t, uint64_t signal_at_us)
{
    // Static, so the interrupt lambda can use them without capturing them. They keep their values
    // between runs and are therefore set up again at the start of each one.
    static semaphore_t sem;
    static thread_reference_t ref;
    WaitOutcome out{};
    run_main([&] {
        chSemObjectInit(&sem, 0);
        ref = nullptr;
        thread_t *self = chThdGetSelfX();
        if (signal_at_us != 0) {
            HK_HostKernel::schedule_event(signal_at_us, "give", [kind, self] {
                chSysLockFromISR();
                switch (kind) {
                case Wait::SEMAPHORE:
                    chSemSignalI(&sem);
                    break;
                case Wait::EVENTS:
                    // Events belong to a thread and not to an object, so the handler needs the
                    // waiting thread's pointer, captured before the wait.
                    chEvtSignalI(self, EVENT_MASK(3));
                    break;
                case Wait::SUSPEND:
                    // The 7 is an arbitrary message that the suspended thread gets back as its
                    // return value, checked below.
                    chThdResumeI(&ref, 7);
                    break;
                }
                chSysUnlockFromISR();
            });
        }
        const uint64_t start = HK_HostKernel::now_us();
        switch (kind) {
        case Wait::SEMAPHORE:
            out.timed_out = chSemWaitTimeout(&sem, t) == MSG_TIMEOUT;
            break;
        case Wait::EVENTS:
            // This call returns the mask of events received, so 0 stands for the timeout, unlike
            // the message codes of the other two calls.
            out.timed_out = chEvtWaitAnyTimeout(EVENT_MASK(3), t) == 0;
            break;
        case Wait::SUSPEND: {
            // The S-class call must be entered with the lock held. The kernel lets go of it while
            // the thread is suspended and holds it again on return.
            chSysLock();
            const msg_t msg = chThdSuspendTimeoutS(&ref, t);
            chSysUnlock();
            out.timed_out = msg == MSG_TIMEOUT;
            if (!out.timed_out) {
                EXPECT_EQ(msg, 7);
            }
            // The slot must be empty after a timeout as well as after a resume. A leftover pointer
            // would let a later resume act on a thread that is no longer waiting there.
            EXPECT_EQ(ref, nullptr);
            break;
        }
        }
        out.waited_us = HK_HostKernel::now_us() - start;
    });
    return out;
}

} // namespace

// Puts the three wait calls through the same five situations. A wait starts at time 0, so for a
// signal that arrives in time the signal time equals the time waited: timeout 1000 with a signal
// at 300 gives 300 and no timeout.
TEST(KernelWaits, TimeoutsOfEveryWaitCall)
{
    struct Case {
        Wait kind;
        sysinterval_t timeout;
        uint64_t signal_at_us; // 0: nothing comes
        bool timed_out;
        uint64_t waited_us;
    };
    const Case cases[] = {
        // 0 never waits
        {Wait::SEMAPHORE, 0, 0, true, 0},
        {Wait::EVENTS, 0, 0, true, 0},
        {Wait::SUSPEND, 0, 0, true, 0},
        // a timeout runs its full length
        {Wait::SEMAPHORE, 1000, 0, true, 1000},
        {Wait::EVENTS, 1000, 0, true, 1000},
        {Wait::SUSPEND, 1000, 0, true, 1000},
        // the largest interval is a finite wait, not "forever"
        {Wait::SEMAPHORE, 65535, 0, true, 65535},
        {Wait::EVENTS, 65535, 0, true, 65535},
        {Wait::SUSPEND, 65535, 0, true, 65535},
        // what comes in time ends the wait at once
        {Wait::SEMAPHORE, 1000, 300, false, 300},
        {Wait::EVENTS, 1000, 300, false, 300},
        {Wait::SUSPEND, 1000, 300, false, 300},
        // what comes after the timeout is too late
        {Wait::SEMAPHORE, 200, 300, true, 200},
        {Wait::EVENTS, 200, 300, true, 200},
        {Wait::SUSPEND, 200, 300, true, 200},
    };
    for (const Case &c : cases) {
        const WaitOutcome out = wait_once(c.kind, c.timeout, c.signal_at_us);
        EXPECT_EQ(out.timed_out, c.timed_out)
            << "kind " << int(c.kind) << " timeout " << c.timeout << " signal " << c.signal_at_us;
        EXPECT_EQ(out.waited_us, c.waited_us)
            << "kind " << int(c.kind) << " timeout " << c.timeout << " signal " << c.signal_at_us;
    }
}

// Covers the counter from both sides: units taken until none is left, then a waiter that drives it
// negative and is released by a reset.
TEST(KernelWaits, SemaphoreCountsAndReset)
{
    run_main([] {
        semaphore_t s;
        chSemObjectInit(&s, 2);
        EXPECT_EQ(chSemWaitTimeout(&s, 0), MSG_OK);
        EXPECT_EQ(chSemWaitTimeout(&s, 0), MSG_OK);
        EXPECT_EQ(chSemWaitTimeout(&s, 0), MSG_TIMEOUT);
        EXPECT_EQ(chSemWaitTimeout(&s, 10), MSG_TIMEOUT);
        chSysLock();
        // Two units were taken from 2, and the two timed-out waits leave no trace: the result is
        // 0, not -2.
        EXPECT_EQ(chSemGetCounterI(&s), 0); // a timed-out wait gives its unit back
        chSysUnlock();

        static semaphore_t r;
        static msg_t got;
        chSemObjectInit(&r, 0);
        static WorkingArea<WA_BYTES> wa;
        chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO + 1, [](void *) { got = chSemWait(&r); }, nullptr);
        chSysLock();
        // A negative counter gives the number of waiters. The thread outranks main, so it is
        // already blocked here.
        EXPECT_EQ(chSemGetCounterI(&r), -1);
        // The reset wakes the waiter with MSG_RESET and sets the counter to 1. The waiter did not
        // obtain a unit, so the counter still reads 1 afterwards.
        chSemResetI(&r, 1);
        // The unlock must hand the CPU to the woken thread, since got is checked next without a
        // sleep in between.
        chSysUnlock();
        EXPECT_EQ(got, MSG_RESET);
        chSysLock();
        EXPECT_EQ(chSemGetCounterI(&r), 1);
        chSysUnlock();
    });
}

TEST(KernelWaits, EventsPendingBeforeTheWaitAreTakenAtOnce)
{
    run_main([] {
        thread_t *self = chThdGetSelfX();
        chEvtSignal(self, EVENT_MASK(1) | EVENT_MASK(4));
        // Takes event 4 alone, even with a timeout of 0, and leaves event 1 pending for the next
        // call.
        EXPECT_EQ(chEvtWaitAnyTimeout(EVENT_MASK(4), 0), EVENT_MASK(4));
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), EVENT_MASK(1));
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), 0u);
    });
}

TEST(KernelWaits, EventSourceFlagsReachMatchingListeners)
{
    run_main([] {
        static event_source_t src;
        // This listener is on the stack while the source is static, so it has to be unregistered
        // before the body ends, or the source would keep a dangling link.
        event_listener_t lis;
        chEvtObjectInit(&src);
        chEvtRegisterMaskWithFlags(&src, &lis, EVENT_MASK(2), 0x4 /* wanted flag */);
        chEvtBroadcastFlags(&src, 0x1); // not wanted: kept, no event
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), 0u);
        HK_HostKernel::schedule_event(100, "isr", [] {
            chSysLockFromISR();
            chEvtBroadcastFlagsI(&src, 0x4);
            chSysUnlockFromISR();
        });
        EXPECT_EQ(chEvtWaitAnyTimeout(EVENT_MASK(2), 1000), EVENT_MASK(2));
        EXPECT_EQ(HK_HostKernel::now_us(), 100u);
        // Flags gather in the listener even when they raise no event: the unwanted 0x1 and the
        // later 0x4 read back as 0x5. Reading clears them.
        EXPECT_EQ(chEvtGetAndClearFlags(&lis), 0x5u);
        EXPECT_EQ(chEvtGetAndClearFlags(&lis), 0u);
        chEvtUnregister(&src, &lis);
        chEvtBroadcastFlags(&src, 0x4);
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), 0u);
    });
}

namespace {

// State of one timer test, passed to the callback as its argument. The kernel uses vt while it is
// armed, so the object must outlive the run.
struct Periodic {
    virtual_timer_t vt;
    std::vector<uint64_t> fired;
    int rearm_left;
};

// Runs in interrupt context with the timer already disarmed, which is what allows it to arm the
// same timer again.
void periodic_cb(virtual_timer_t *vtp, void *arg)
{
    Periodic *p = static_cast<Periodic *>(arg);
    EXPECT_TRUE(chSysIsInISRX());
    EXPECT_FALSE(chVTIsArmedI(vtp));
    p->fired.push_back(HK_HostKernel::now_us());
    // Counts the further shots: starting at 3 the timer fires four times, starting at 0 just once.
    if (p->rearm_left-- > 0) {
        // The callback is entered without the lock, and the I-class call needs it.
        chSysLockFromISR();
        chVTSetI(vtp, 250, periodic_cb, p);
        chSysUnlockFromISR();
    }
}

} // namespace

// Each new interval counts from the callback's own time: 100, then 350, 600 and 850. The 10 ms
// sleep reaches past 1100, where an unwanted fifth shot would show.
TEST(KernelWaits, VirtualTimerReArmedFromItsOwnCallback)
{
    Periodic p;
    p.rearm_left = 3;
    run_main([&] {
        chVTObjectInit(&p.vt);
        chVTSet(&p.vt, 100, periodic_cb, &p);
        chThdSleepMilliseconds(10);
    });
    EXPECT_EQ(p.fired, (std::vector<uint64_t>{100, 350, 600, 850}));
}

TEST(KernelWaits, VirtualTimerResetAndReSet)
{
    Periodic p;
    p.rearm_left = 0;
    run_main([&] {
        chVTObjectInit(&p.vt);
        chVTSet(&p.vt, 100, periodic_cb, &p);
        chThdSleep(50);
        // Setting an armed timer replaces its deadline: set at 50 for 100 ticks, it must not fire
        // at the old 100.
        chVTSet(&p.vt, 100, periodic_cb, &p); // re-set: now due at 150
        // Ends at 170, after the shot at 150, so the timer must be disarmed by now.
        chThdSleep(120);
        chSysLock();
        EXPECT_FALSE(chVTIsArmedI(&p.vt));
        chVTSetI(&p.vt, 0, periodic_cb, &p); // 0 counts as one tick
        chSysUnlock();
        // Cancels the shot that was one tick away. The sleep after it gives a shot that survived
        // the reset time to show up in fired.
        chVTReset(&p.vt);
        chVTReset(&p.vt); // resetting a disarmed timer is harmless
        chThdSleep(100);
    });
    EXPECT_EQ(p.fired, (std::vector<uint64_t>{150}));
}

// The scheduling rules, waits and timers of the kernel on the Cortex-M4F,
// where the host tests of the same rules need the host kernel's virtual
// time and events: here the interrupts are real (virtual timers fire from
// the system timer's interrupt) and time is the chip's counter, so times
// are checked as "not before it was due, and soon after" rather than
// exactly. Runs on the emulated core (tests/chip/run_kernel_tests).
#include "tests/platform/kernel/KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace kernel_test;

namespace {

// An interrupt's latency and the measuring code's own time: the emulated
// core runs one instruction per nanosecond.
constexpr uint64_t SLACK_US = 60;

// The clock read needs the kernel lock. Saving and restoring the lock state, rather than a plain
// lock and unlock, lets both threads and timer callbacks call this.
uint64_t now_us()
{
    const syssts_t sts = chSysGetStatusAndLockX();
    const uint64_t t = chVTGetTimeStampI();
    chSysRestoreStatusX(sts);
    return t;
}

// Does not block, so the caller stays the running thread; only an interrupt, or a higher-priority
// thread that an interrupt makes ready, gets in between.
void spin_us(uint64_t us)
{
    const uint64_t end = now_us() + us;
    while (now_us() < end) {
    }
}

// What threads did, in order.
struct Log {
    char what[16];
    uint8_t n;
    void add(char c)
    {
        // The buffer holds 15 marks and the closing zero; further marks are dropped, so the text
        // stays terminated.
        if (n < sizeof what - 1) {
            what[n++] = c;
            what[n] = 0;
        }
    }
};

struct Worker {
    Log *log;
    char label;
    semaphore_t *start;
};

void record_after_wait(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    chSemWait(w->start);
    w->log->add(w->label);
}

void record(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    w->log->add(w->label);
}

} // namespace

TEST(ChipScheduling, EqualPrioritiesRunInTheOrderTheyBecameReady)
{
    static Log log;
    log = Log{};
    run_main([] {
        static WorkingArea<WA_BYTES> wa[3];
        static semaphore_t start[3];
        static Worker w[3];
        const char labels[3] = {'A', 'B', 'C'};
        for (int i = 0; i < 3; i++) {
            chSemObjectInit(&start[i], 0);
            w[i] = Worker{&log, labels[i], &start[i]};
            // Each thread outranks the main one, so it runs inside this call up to its own empty
            // semaphore; all three are waiting when the loop ends.
            chThdCreateStatic(&wa[i], sizeof wa[i], NORMALPRIO + 1, record_after_wait, &w[i]);
        }
        // Under one lock the three signals only make the threads ready, in the order C, A, B.
        // Signalled one by one without it, each thread would run before the next signal and the
        // order of the ready queue would go untested.
        chSysLock();
        chSemSignalI(&start[2]);
        chSemSignalI(&start[0]);
        chSemSignalI(&start[1]);
        chSysUnlock();
        chThdSleep(10);
    });
    EXPECT_STREQ(log.what, "CAB");
}

TEST(ChipScheduling, HigherPriorityRunsAtOnceLowerAndEqualWait)
{
    static Log log;
    log = Log{};
    run_main([] {
        static WorkingArea<WA_BYTES> wa[3];
        static Worker w[3];
        w[0] = Worker{&log, 'H', nullptr};
        w[1] = Worker{&log, 'E', nullptr};
        w[2] = Worker{&log, 'L', nullptr};
        chThdCreateStatic(&wa[0], sizeof wa[0], NORMALPRIO + 1, record, &w[0]);
        log.add('1');
        chThdCreateStatic(&wa[1], sizeof wa[1], NORMALPRIO, record, &w[1]);
        chThdCreateStatic(&wa[2], sizeof wa[2], NORMALPRIO - 1, record, &w[2]);
        // No time slicing: the equal thread waits while this one spins.
        spin_us(2000);
        log.add('2');
        // E and L are both ready by now; sleeping lets them run, the higher priority first, which
        // gives "H12EL3".
        chThdSleep(100);
        log.add('3');
    });
    EXPECT_STREQ(log.what, "H12EL3");
}

namespace {

// Holds time stamps from three contexts: the timer interrupt, the thread it wakes and the spinning
// main thread. A ran_at of 0 means the thread has not run yet.
struct Preempt {
    semaphore_t go;
    virtual_timer_t vt;
    uint64_t fired_at;
    uint64_t ran_at;
    uint64_t seen_by_main_at;
};
Preempt g_pre;

void give_from_interrupt(virtual_timer_t *, void *)
{
    EXPECT_TRUE(chSysIsInISRX());
    chSysLockFromISR();
    // Stamped before the signal, so that ran_at minus fired_at covers the whole way from the
    // signal to the woken thread.
    g_pre.fired_at = chVTGetTimeStampI();
    chSemSignalI(&g_pre.go);
    chSysUnlockFromISR();
}

void wake_and_note(void *)
{
    chSemWait(&g_pre.go);
    g_pre.ran_at = now_us();
}

} // namespace

TEST(ChipScheduling, InterruptReadiedThreadPreemptsAtOnce)
{
    g_pre = Preempt{};
    run_main([] {
        static WorkingArea<WA_BYTES> wa;
        chSemObjectInit(&g_pre.go, 0);
        chThdCreateStatic(&wa, sizeof wa, NORMALPRIO + 5, wake_and_note, nullptr);
        chVTObjectInit(&g_pre.vt);
        chVTSet(&g_pre.vt, 300, give_from_interrupt, nullptr);
        const uint64_t start = now_us();
        // Spin (no kernel call) until the thread has run.
        while (g_pre.ran_at == 0 && now_us() < start + 5000) {
        }
        g_pre.seen_by_main_at = now_us();
    });
    EXPECT_GE(g_pre.fired_at, 300u);
    EXPECT_GE(g_pre.ran_at, g_pre.fired_at);
    EXPECT_LE(g_pre.ran_at, g_pre.fired_at + SLACK_US);
    EXPECT_LE(g_pre.seen_by_main_at, g_pre.ran_at + SLACK_US)
        << "the spinning thread was not preempted";
}

namespace {

Log g_front_log;
semaphore_t g_front_go;

void high_once(void *)
{
    chSemWait(&g_front_go);
    g_front_log.add('H');
}

void give_front(virtual_timer_t *, void *)
{
    chSysLockFromISR();
    chSemSignalI(&g_front_go);
    chSysUnlockFromISR();
}

} // namespace

TEST(ChipScheduling, PreemptedThreadGoesOnBeforeItsEquals)
{
    g_front_log = Log{};
    run_main([] {
        static WorkingArea<WA_BYTES> wa[2];
        static Worker peer;
        static virtual_timer_t vt;
        chSemObjectInit(&g_front_go, 0);
        peer = Worker{&g_front_log, 'Q', nullptr};
        chThdCreateStatic(&wa[0], sizeof wa[0], NORMALPRIO + 3, high_once, nullptr);
        chThdCreateStatic(&wa[1], sizeof wa[1], NORMALPRIO, record, &peer); // ready, waits
        chVTObjectInit(&vt);
        chVTSet(&vt, 200, give_front, nullptr);
        // At 200 us the interrupt readies H, which preempts this spin, logs and ends. Main must
        // then go on ahead of Q, which has been ready at the same priority all along; putting main
        // behind its equals would give "HQM".
        spin_us(1000); // preempted by H in here
        g_front_log.add('M');
        chThdSleep(100); // now the peer
    });
    EXPECT_STREQ(g_front_log.what, "HMQ");
}

TEST(ChipScheduling, YieldHandsTheCpuToAnEqualThread)
{
    static Log log;
    log = Log{};
    run_main([] {
        static WorkingArea<WA_BYTES> wa;
        static Worker peer;
        peer = Worker{&log, 'P', nullptr};
        chThdCreateStatic(&wa, sizeof wa, NORMALPRIO, record, &peer);
        log.add('1');
        // Yielding puts main behind P among the threads of equal priority; P logs and ends before
        // this call returns, so '2' follows 'P'.
        chThdYield();
        log.add('2');
        chThdYield(); // nobody else: returns at once
        log.add('3');
    });
    EXPECT_STREQ(log.what, "1P23");
}

TEST(ChipScheduling, RegistryListsThreadsInCreationOrder)
{
    run_main([] {
        static WorkingArea<WA_BYTES> wa[2];
        static semaphore_t never;
        chSemObjectInit(&never, 0);
        // Both threads rank below main, and main does not sleep in this test, so neither runs
        // before the checks and the stack of a is still as creation left it.
        thread_t *a = chThdCreateStatic(
            &wa[0], sizeof wa[0], NORMALPRIO - 1, [](void *) { chSemWait(&never); }, nullptr);
        thread_t *b = chThdCreateStatic(
            &wa[1], sizeof wa[1], NORMALPRIO - 2, [](void *) { chSemWait(&never); }, nullptr);
        thread_t *seen[4] = {};
        int n = 0;
        // The bound of 4 is one more than the three threads expected, so an extra entry shows as a
        // wrong count without writing past seen.
        for (thread_t *tp = chRegFirstThread(); tp != nullptr && n < 4; tp = chRegNextThread(tp)) {
            seen[n++] = tp;
        }
        ASSERT_EQ(n, 3);
        EXPECT_EQ(seen[0], chThdGetSelfX());
        EXPECT_EQ(seen[1], a);
        EXPECT_EQ(seen[2], b);
        // A thread's record sits at the top of its area; below it the stack,
        // filled with the pattern from the low end.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(a) + sizeof(thread_t), wa[0].bytes + sizeof wa[0]);
        EXPECT_EQ(a->wabase, wa[0].bytes);
        for (size_t i = 0; i < 256; i++) {
            EXPECT_EQ(wa[0].bytes[i], HK_STACK_FILL_BYTE) << "byte " << i;
        }
    });
}

TEST(ChipTime, SleepsEndWhenDueAndNotBefore)
{
    struct Case {
        uint32_t us;
    };
    // Short sleeps, half the range of the 16-bit counter, its largest value, and 100000, which
    // passes the wrap at 65536 with 34464 us still to go.
    const Case cases[] = {{1}, {10}, {1000}, {32768}, {65535}, {100000}};
    for (const Case &c : cases) {
        uint64_t slept = 0;
        run_main([&] {
            const uint64_t before = now_us();
            chThdSleepMicroseconds(c.us);
            slept = now_us() - before;
        });
        EXPECT_GE(slept, c.us) << "sleep of " << c.us << " took " << slept;
        EXPECT_LE(slept, c.us + SLACK_US) << "sleep of " << c.us << " took " << slept;
    }
}

TEST(ChipTime, TimeStampKeepsCountingAcrossCounterWraps)
{
    run_main([] {
        const uint64_t t0 = now_us();
        const uint16_t c0 = chVTGetSystemTimeX();
        chThdSleepMilliseconds(200); // three wraps of the 16-bit counter
        const uint64_t t1 = now_us();
        const uint16_t c1 = chVTGetSystemTimeX();
        EXPECT_GE(t1 - t0, 200000u) << "slept " << (t1 - t0);
        EXPECT_LE(t1 - t0, 200000u + SLACK_US) << "slept " << (t1 - t0);
        // The counter is the low 16 bits of the same time.
        EXPECT_EQ(uint16_t(c1 - c0), uint16_t((t1 - t0) & 0xFFFF))
            << "counter " << c0 << " to " << c1;
    });
}

namespace {

enum class Wait : uint8_t { SEMAPHORE, EVENTS, SUSPEND };

struct WaitCase {
    Wait kind;
    sysinterval_t timeout;
    uint32_t give_after_us; // 0: nothing is given
    bool times_out;
};

// Shared by the waiting main thread and the give_wait interrupt; each case sets it up afresh, so
// nothing carries over from the one before.
struct WaitRun {
    semaphore_t sem;
    thread_reference_t ref;
    thread_t *waiter;
    Wait kind;
    virtual_timer_t vt;
};
WaitRun g_wait;

void give_wait(virtual_timer_t *, void *)
{
    chSysLockFromISR();
    switch (g_wait.kind) {
    case Wait::SEMAPHORE:
        chSemSignalI(&g_wait.sem);
        break;
    case Wait::EVENTS:
        chEvtSignalI(g_wait.waiter, EVENT_MASK(3));
        break;
    case Wait::SUSPEND:
        chThdResumeI(&g_wait.ref, 7);
        break;
    }
    chSysUnlockFromISR();
}

} // namespace

TEST(ChipWaits, TimeoutsOfEveryWaitCall)
{
    // Each kind is tried with no give, with a give at 200 us that beats the 500 us timeout, and
    // with a zero timeout, which must return at once. So 500 with a give at 200 must take about
    // 200 us, and 500 without one about 500. 65535 is the largest 16-bit interval.
    const WaitCase cases[] = {
        {Wait::SEMAPHORE, 500, 0, true},  {Wait::SEMAPHORE, 500, 200, false},
        {Wait::SEMAPHORE, 0, 0, true},    {Wait::SEMAPHORE, 65535, 0, true},
        {Wait::EVENTS, 500, 0, true},     {Wait::EVENTS, 500, 200, false},
        {Wait::EVENTS, 0, 0, true},       {Wait::SUSPEND, 500, 0, true},
        {Wait::SUSPEND, 500, 200, false}, {Wait::SUSPEND, 0, 0, true},
    };
    for (const WaitCase &c : cases) {
        bool timed_out = false;
        uint64_t waited = 0;
        run_main([&] {
            chSemObjectInit(&g_wait.sem, 0);
            g_wait.ref = nullptr;
            g_wait.waiter = chThdGetSelfX();
            g_wait.kind = c.kind;
            chVTObjectInit(&g_wait.vt);
            // Before arming: the give comes no sooner than give_after_us
            // after this.
            const uint64_t start = now_us();
            if (c.give_after_us != 0) {
                chVTSet(&g_wait.vt, sysinterval_t(c.give_after_us), give_wait, nullptr);
            }
            switch (c.kind) {
            case Wait::SEMAPHORE:
                timed_out = chSemWaitTimeout(&g_wait.sem, c.timeout) == MSG_TIMEOUT;
                // Both ways out of a real wait must end at 0: waiting takes the count to -1, and
                // either the signal or the timeout has to bring it back. A zero timeout must leave
                // it unchanged.
                EXPECT_EQ(chSemGetCounterI(&g_wait.sem), 0);
                break;
            case Wait::EVENTS:
                timed_out = chEvtWaitAnyTimeout(EVENT_MASK(3), c.timeout) == 0;
                break;
            case Wait::SUSPEND: {
                // The suspend call is made with the lock held. Interrupts and other threads still
                // run while this thread is suspended, and the lock is held again on return, hence
                // the unlock after it.
                chSysLock();
                const msg_t msg = chThdSuspendTimeoutS(&g_wait.ref, c.timeout);
                chSysUnlock();
                timed_out = msg == MSG_TIMEOUT;
                if (!timed_out) {
                    EXPECT_EQ(msg, 7);
                }
                // A slot still pointing at this thread after a timeout would let a later resume
                // wake a thread that no longer waits there.
                EXPECT_EQ(g_wait.ref, nullptr);
                break;
            }
            }
            waited = now_us() - start;
        });
        const uint64_t expected = c.times_out ? c.timeout : c.give_after_us;
        EXPECT_EQ(timed_out, c.times_out) << "kind " << int(c.kind) << " timeout " << c.timeout;
        EXPECT_GE(waited, expected)
            << "kind " << int(c.kind) << " timeout " << c.timeout << " waited " << waited;
        EXPECT_LE(waited, expected + SLACK_US)
            << "kind " << int(c.kind) << " timeout " << c.timeout << " waited " << waited;
    }
}

TEST(ChipWaits, SemaphoreCountsAndResetInArrivalOrder)
{
    static Log log;
    log = Log{};
    static semaphore_t sem;
    static msg_t got[3];
    run_main([] {
        static WorkingArea<WA_BYTES> wa[3];
        // The two units go to the two waits, and the zero-timeout attempt fails without changing
        // the count of 0, so the three waiters below bring it to exactly -3.
        chSemObjectInit(&sem, 2);
        EXPECT_EQ(chSemWait(&sem), MSG_OK);
        EXPECT_EQ(chSemWait(&sem), MSG_OK);
        EXPECT_EQ(chSemWaitTimeout(&sem, 0), MSG_TIMEOUT);
        for (int i = 0; i < 3; i++) {
            // Each thread outranks main and blocks on the semaphore before the next is created.
            // They queue as 0, 1, 2, so the last to arrive has the highest priority.
            chThdCreateStatic(
                &wa[i], sizeof wa[i], NORMALPRIO + 1 + i,
                [](void *arg) {
                    const int idx = int(reinterpret_cast<intptr_t>(arg));
                    got[idx] = chSemWait(&sem);
                    log.add(char('0' + idx));
                },
                reinterpret_cast<void *>(intptr_t(i)));
        }
        EXPECT_EQ(chSemGetCounterI(&sem), -3);
        chSemSignal(&sem); // the longest waiter, not the highest priority
        EXPECT_STREQ(log.what, "0");
        chSysLock();
        // Wakes threads 1 and 2 with MSG_RESET and leaves the count at 1. Both become ready under
        // the same lock, so now priority decides and 2 logs before 1, giving "021".
        chSemResetI(&sem, 1);
        chSysUnlock();
        chThdSleep(10);
        EXPECT_EQ(chSemGetCounterI(&sem), 1);
    });
    EXPECT_EQ(got[0], MSG_OK);
    EXPECT_EQ(got[1], MSG_RESET);
    EXPECT_EQ(got[2], MSG_RESET);
    EXPECT_STREQ(log.what, "021");
}

namespace {

struct Periodic {
    virtual_timer_t vt;
    uint64_t fired[8];
    int count;
    int rearm_left;
};
Periodic g_per;

void periodic_cb(virtual_timer_t *vtp, void *)
{
    EXPECT_TRUE(chSysIsInISRX());
    // A timer is already disarmed when its callback runs, which is what allows the callback to set
    // the same timer again.
    EXPECT_FALSE(chVTIsArmedI(vtp));
    if (g_per.count < 8) {
        g_per.fired[g_per.count++] = now_us();
    }
    // With rearm_left at 3, the first three callbacks re-arm the timer and the fourth finds 0 and
    // does not, so it fires four times.
    if (g_per.rearm_left-- > 0) {
        chSysLockFromISR();
        chVTSetI(vtp, 250, periodic_cb, nullptr);
        chSysUnlockFromISR();
    }
}

} // namespace

TEST(ChipTimers, ReArmedFromItsOwnCallbackAndResetBeforeDue)
{
    g_per = Periodic{};
    g_per.rearm_left = 3;
    uint64_t start = 0;
    run_main([&] {
        chVTObjectInit(&g_per.vt);
        start = now_us();
        chVTSet(&g_per.vt, 100, periodic_cb, nullptr);
        chThdSleepMilliseconds(10);
    });
    ASSERT_EQ(g_per.count, 4);
    const uint64_t due[4] = {100, 350, 600, 850};
    for (int i = 0; i < 4; i++) {
        // Each re-arm counts from its callback, which runs a little late.
        EXPECT_GE(g_per.fired[i] - start, due[i]) << "firing " << i;
        // Lateness adds up from one firing to the next: the third may come as late as 600 + 3 * 60
        // = 780 us.
        EXPECT_LE(g_per.fired[i] - start, due[i] + uint64_t(i + 1) * SLACK_US) << "firing " << i;
    }

    g_per = Periodic{};
    run_main([&] {
        chVTObjectInit(&g_per.vt);
        chVTSet(&g_per.vt, 100, periodic_cb, nullptr);
        // Stops halfway through the 100 us delay. The 200 us sleep after the reset goes past the
        // due time, so a timer that survived the reset would be counted.
        chThdSleep(50);
        chVTReset(&g_per.vt);
        chVTReset(&g_per.vt); // resetting a disarmed timer is harmless
        chSysLock();
        EXPECT_FALSE(chVTIsArmedI(&g_per.vt));
        chSysUnlock();
        chThdSleep(200);
    });
    EXPECT_EQ(g_per.count, 0) << "fired at " << g_per.fired[0];
}

namespace {

// Float work that keeps values in many FPU registers across a switch.
float series(int seed, int steps, bool yield)
{
    float acc = float(seed);
    float a = 1.0f + float(seed) * 0.25f;
    float b = 0.5f;
    for (int i = 0; i < steps; i++) {
        acc = acc * 0.999f + a * b;
        a = a + 0.125f;
        b = b * 1.0001f;
        // Each yield can switch threads while acc, a and b are in use. The arithmetic is the same
        // with or without it, so both ways must give identical results.
        if (yield) {
            chThdYield();
        }
    }
    return acc + a + b;
}

float g_fpu_result[2];

void fpu_worker(void *arg)
{
    const int idx = int(reinterpret_cast<intptr_t>(arg));
    g_fpu_result[idx] = series(idx + 1, 200, true);
}

// An interrupt that uses the FPU while threads have float state.
virtual_timer_t g_fpu_vt;
// Volatile forces a load and a store in each interrupt. The value itself is not checked; the
// arithmetic is there to overwrite FPU registers.
volatile float g_isr_float;

void fpu_interrupt(virtual_timer_t *vtp, void *)
{
    g_isr_float = g_isr_float * 1.5f + 0.25f;
    chSysLockFromISR();
    // Re-arms without end, so the test has to stop it with chVTReset.
    chVTSetI(vtp, 37, fpu_interrupt, nullptr);
    chSysUnlockFromISR();
}

} // namespace

TEST(ChipFpu, FloatStateSurvivesSwitchesAndInterrupts)
{
    // The reference values are worked out without yields and before the timer is armed, so neither
    // a worker nor fpu_interrupt can disturb them.
    const float expected[2] = {series(1, 200, false), series(2, 200, false)};
    g_fpu_result[0] = g_fpu_result[1] = 0.0f;
    run_main([] {
        static WorkingArea<2048> wa[2];
        g_isr_float = 1.0f;
        chVTObjectInit(&g_fpu_vt);
        chVTSet(&g_fpu_vt, 37, fpu_interrupt, nullptr);
        // The workers rank below main and equal to each other. They start when main sleeps, and
        // each yield then hands the CPU to the other worker for as long as both are running.
        chThdCreateStatic(&wa[0], sizeof wa[0], NORMALPRIO - 1, fpu_worker,
                          reinterpret_cast<void *>(intptr_t(0)));
        chThdCreateStatic(&wa[1], sizeof wa[1], NORMALPRIO - 1, fpu_worker,
                          reinterpret_cast<void *>(intptr_t(1)));
        chThdSleepMilliseconds(20);
        chVTReset(&g_fpu_vt);
    });
    // Compared exactly, because a tolerance could hide a register that came back with a few wrong
    // bits.
    EXPECT_TRUE(g_fpu_result[0] == expected[0]) << "thread 0 differs";
    EXPECT_TRUE(g_fpu_result[1] == expected[1]) << "thread 1 differs";
}

TEST(ChipEvents, PendingEventsAreTakenAtOnceAndOnlyThoseAskedFor)
{
    run_main([] {
        thread_t *self = chThdGetSelfX();
        // Event 4 is taken by the first wait, event 1 stays pending until the first clear, and the
        // second clear finds nothing.
        chEvtSignal(self, EVENT_MASK(1) | EVENT_MASK(4));
        EXPECT_EQ(chEvtWaitAnyTimeout(EVENT_MASK(4), 0), EVENT_MASK(4));
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), EVENT_MASK(1));
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), 0u);
        chEvtAddEvents(EVENT_MASK(7));
        // There is no timeout here, so this returns only because event 7 is already pending. The
        // result names just the event that was there, not event 2.
        EXPECT_EQ(chEvtWaitAny(EVENT_MASK(7) | EVENT_MASK(2)), EVENT_MASK(7));
    });
}

namespace {

event_source_t g_src;

void broadcast_wanted(virtual_timer_t *, void *)
{
    chSysLockFromISR();
    chEvtBroadcastFlagsI(&g_src, 0x4);
    chSysUnlockFromISR();
}

} // namespace

TEST(ChipEvents, SourceFlagsFromAnInterruptReachMatchingListeners)
{
    run_main([] {
        static event_listener_t lis;
        static virtual_timer_t vt;
        chEvtObjectInit(&g_src);
        chEvtRegisterMaskWithFlags(&g_src, &lis, EVENT_MASK(2), 0x4 /* wanted flag */);
        chEvtBroadcastFlags(&g_src, 0x1); // not wanted: kept, no event
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), 0u);
        chVTObjectInit(&vt);
        const uint64_t start = now_us();
        chVTSet(&vt, 100, broadcast_wanted, nullptr);
        EXPECT_EQ(chEvtWaitAnyTimeout(EVENT_MASK(2), 1000), EVENT_MASK(2));
        const uint64_t woke = now_us() - start;
        EXPECT_GE(woke, 100u) << "woke after " << woke;
        EXPECT_LE(woke, 100u + SLACK_US) << "woke after " << woke;
        // The listener gathers the flags of both broadcasts: 0x1, which raised no event, and 0x4
        // make 0x5. Reading clears them, so the next read gives 0.
        EXPECT_EQ(chEvtGetAndClearFlags(&lis), 0x5u);
        EXPECT_EQ(chEvtGetAndClearFlags(&lis), 0u);
        chEvtUnregister(&g_src, &lis);
        // This flag matches the wanted one, so an event would arrive if the listener were still
        // registered.
        chEvtBroadcastFlags(&g_src, 0x4);
        EXPECT_EQ(chEvtGetAndClearEvents(ALL_EVENTS), 0u);
    });
}

namespace {

thread_reference_t g_resume_ref;
msg_t g_resumed_with;

void resume_from_interrupt(virtual_timer_t *, void *)
{
    chSysLockFromISR();
    chThdResumeI(&g_resume_ref, 42);
    chThdResumeI(&g_resume_ref, 43); // the slot is empty now: nothing
    chSysUnlockFromISR();
}

} // namespace

TEST(ChipWaits, SuspendedThreadResumedFromAnInterruptGetsItsMessage)
{
    g_resumed_with = 0;
    run_main([] {
        static WorkingArea<WA_BYTES> wa;
        static virtual_timer_t vt;
        g_resume_ref = nullptr;
        // The thread outranks main, so it runs inside this call and suspends itself; the slot is
        // filled by the time the call returns.
        chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO + 1,
            [](void *) {
                chSysLock();
                g_resumed_with = chThdSuspendS(&g_resume_ref);
                chSysUnlock();
            },
            nullptr);
        EXPECT_NE(g_resume_ref, nullptr); // it waits in the slot
        chVTObjectInit(&vt);
        chVTSet(&vt, 50, resume_from_interrupt, nullptr);
        chThdSleep(200);
        EXPECT_EQ(g_resume_ref, nullptr);
    });
    EXPECT_EQ(g_resumed_with, 42);
}

TEST(ChipMemory, RegionsAreTheBoardsMemoryMap)
{
    run_main([] {
        const HK_MemoryRegion ram = hk_memory_region(HK_MemoryRegionId::MAIN_RAM);
        const HK_MemoryRegion ccm = hk_memory_region(HK_MemoryRegionId::CCM_RAM);
        const HK_MemoryRegion flash = hk_memory_region(HK_MemoryRegionId::FLASH);
        const HK_MemoryRegion heap = hk_memory_region(HK_MemoryRegionId::MAIN_HEAP);
        const HK_MemoryRegion isr = hk_memory_region(HK_MemoryRegionId::ISR_STACK);
        const HK_MemoryRegion ps = hk_memory_region(HK_MemoryRegionId::PROCESS_STACK);
        // The STM32F405's memory map and the linker script's layout of main
        // RAM: interrupt stack, process stack, the main thread's record.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ram.base), 0x20000000u);
        EXPECT_EQ(ram.size, 128u * 1024);
        EXPECT_EQ(ccm.size, 64u * 1024);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(flash.base), 0x08000000u);
        EXPECT_EQ(flash.size, 1024u * 1024);
        EXPECT_EQ(isr.base, ram.base);
        EXPECT_EQ(isr.size, 1536u);
        EXPECT_EQ(ps.base, ram.base + 1536);
        EXPECT_EQ(ps.size, 7168u);
        // The interrupt stack of 1536 bytes and the process stack of 7168 put the main thread's
        // record at 0x20000000 + 8704 = 0x20002200.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(chThdGetSelfX()), ps.base + ps.size);
        EXPECT_EQ(chThdGetSelfX()->wabase, ps.base);
        EXPECT_GE(heap.base, ps.base + ps.size + sizeof(thread_t));
        EXPECT_EQ(heap.base + heap.size, ram.base + ram.size);
        // The image's vector table at 0x08010000 starts with the top of
        // the interrupt stack.
        uint32_t initial_sp = 0;
        memcpy(&initial_sp, flash.base + 0x10000, sizeof initial_sp);
        // The stack grows downwards, so the initial pointer is the end of the region: 0x20000000 +
        // 1536 = 0x20000600.
        EXPECT_EQ(initial_sp, reinterpret_cast<uintptr_t>(isr.base + isr.size));
        // The deep end of both stacks still holds the fill pattern.
        EXPECT_EQ(isr.base[0], HK_STACK_FILL_BYTE);
        EXPECT_EQ(ps.base[0], HK_STACK_FILL_BYTE);
        // Four bytes starting 4 below the end just fit; five run one byte past it, so the length
        // must count as well as the start.
        EXPECT_TRUE(
            hk_memory_region_contains(HK_MemoryRegionId::MAIN_RAM, ram.base + ram.size - 4, 4));
        EXPECT_FALSE(
            hk_memory_region_contains(HK_MemoryRegionId::MAIN_RAM, ram.base + ram.size - 4, 5));
        EXPECT_FALSE(hk_memory_region_contains(HK_MemoryRegionId::MAIN_RAM, ccm.base, 1));
    });
}

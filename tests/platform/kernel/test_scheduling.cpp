// Scheduling on the simulated CPU: who runs when, preemption by
// interrupts, sleeps, time jumps and the end of a run.
#include "tests/platform/kernel/KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kernel_test;

namespace {

// Runs small thread programs on a simulated CPU with a virtual microsecond clock and checks which
// thread ran when. A test passes its body to run_main or HK_HostKernel::run as the main thread;
// the body starts threads or schedules interrupt events, and results go to variables outside the
// run, which can be compared after it returns. Thread functions are plain function pointers, so
// they reach shared state through their argument or through statics. Virtual time moves with
// sleeps, consumed time and reads of the kernel clock, which is why exact times can be expected.
struct Recorder {
    std::vector<std::string> order;
};

// Argument of record_after_wait. It holds bare pointers, so the recorder and the semaphore must
// stay alive until the thread has finished.
struct Worker {
    Recorder *rec;
    const char *label;
    semaphore_t *start;
};

// Blocks before it records, so the order of the labels shows when the threads were made ready and
// not when they were created.
void record_after_wait(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    chSemWait(w->start);
    w->rec->order.push_back(w->label);
}

} // namespace

TEST(KernelScheduling, MainReturnsEndsTheRun)
{
    bool ran = false;
    EXPECT_EQ(run_main([&] { ran = true; }), HK_HostKernel::RunResult::MAIN_RETURNED);
    EXPECT_TRUE(ran);
}

// Main samples the clock at 0, 1000, 2000, 3000 and 4000. The sleep begun at 4000 would end at
// 5000, exactly the duration, and the run stops there before main can take another sample.
TEST(KernelScheduling, DurationEndsARunThatNeverReturns)
{
    HK_HostKernel::Options opts;
    opts.duration_us = 5000;
    uint64_t seen = 0;
    const auto r = HK_HostKernel::run(opts, [&] {
        for (;;) {
            seen = HK_HostKernel::now_us();
            chThdSleep(1000);
        }
    });
    EXPECT_EQ(r, HK_HostKernel::RunResult::DURATION_REACHED);
    EXPECT_EQ(seen, 4000u);
}

// The last two cases lie at the top of the 16-bit interval range. Starting from 3, a sleep of
// 65535 ends at 65538, where the 16-bit counter has already wrapped to 2, so the wake-up must not
// depend on comparing raw counter values.
TEST(KernelScheduling, SleepsWakeExactlyWhenDue)
{
    struct Case {
        uint32_t sleep_us;
    };
    const Case cases[] = {{1}, {1000}, {65534}, {65535}};
    for (const Case &c : cases) {
        uint64_t before = 0;
        uint64_t after = 0;
        run_main([&] {
            chThdSleep(3); // start away from time 0
            before = HK_HostKernel::now_us();
            chThdSleep(sysinterval_t(c.sleep_us));
            after = HK_HostKernel::now_us();
        });
        EXPECT_EQ(after - before, c.sleep_us) << "sleep of " << c.sleep_us;
    }
}

// Both sleeps are longer than a 16-bit interval of microseconds can express (65535), so they must
// not be cut short or wrap. The second starts where the first ended: 100000 + 250000 = 350000.
TEST(KernelScheduling, LongSleepsInMicrosecondsAndMilliseconds)
{
    uint64_t t1 = 0;
    uint64_t t2 = 0;
    run_main([&] {
        chThdSleepMicroseconds(100000);
        t1 = HK_HostKernel::now_us();
        chThdSleepMilliseconds(250);
        t2 = HK_HostKernel::now_us();
    });
    EXPECT_EQ(t1, 100000u);
    EXPECT_EQ(t2, 350000u);
}

// The three threads have one priority above main, so each runs on creation and blocks on its own
// semaphore. They are then readied in an order that differs from creation order, which tells a
// first-come queue from one sorted by age or registry position.
TEST(KernelScheduling, EqualPrioritiesRunInTheOrderTheyBecameReady)
{
    Recorder rec;
    run_main([&] {
        static WorkingArea<WA_BYTES> wa[3];
        semaphore_t start[3];
        // These live in the main body's frame. The sleep at the end lets the workers finish before
        // the frame goes away.
        Worker w[3] = {{&rec, "A", &start[0]}, {&rec, "B", &start[1]}, {&rec, "C", &start[2]}};
        for (int i = 0; i < 3; i++) {
            chSemObjectInit(&start[i], 0);
            chThdCreateStatic(&wa[i], sizeof wa[i], NORMALPRIO + 1, record_after_wait, &w[i]);
        }
        // Ready them C, A, B while holding the CPU under the lock.
        chSysLock();
        // The I-class signals only make threads ready. With the lock held none of them can run
        // between two signals, so the three are in the ready queue together.
        chSemSignalI(&start[2]);
        chSemSignalI(&start[0]);
        chSemSignalI(&start[1]);
        chSysUnlock();
        chThdSleep(10);
    });
    EXPECT_EQ(rec.order, (std::vector<std::string>{"C", "A", "B"}));
}

// A new thread of equal priority does not preempt its creator. The peer stays ready through the
// loop and gets the CPU when main blocks in the sleep.
TEST(KernelScheduling, NoTimeSlicingAmongEquals)
{
    // A thread of the main thread's priority waits until main blocks.
    Recorder rec;
    run_main([&] {
        static WorkingArea<WA_BYTES> wa;
        chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO,
            [](void *arg) { static_cast<Recorder *>(arg)->order.push_back("peer"); }, &rec);
        for (int i = 0; i < 1000; i++) {
            (void)chVTGetSystemTimeX(); // time passes, the peer still waits
        }
        rec.order.push_back("main");
        chThdSleep(1);
    });
    EXPECT_EQ(rec.order, (std::vector<std::string>{"main", "peer"}));
}

TEST(KernelScheduling, InterruptSignalledHigherThreadPreemptsAtOnce)
{
    Recorder rec;
    run_main([&] {
        static WorkingArea<WA_BYTES> wa;
        // Static because the thread function must be a lambda without captures to convert to a
        // function pointer.
        static semaphore_t sem;
        chSemObjectInit(&sem, 0);
        thread_t *hi = chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO + 10,
            [](void *arg) {
                chSemWait(&sem);
                static_cast<Recorder *>(arg)->order.push_back(
                    "high at " + std::to_string(HK_HostKernel::now_us()));
            },
            &rec);
        (void)hi;
        // The first argument is an absolute virtual time, not a delay. Here both are the same
        // because the clock still stands at 0.
        HK_HostKernel::schedule_event(50, "irq", [] {
            chSysLockFromISR();
            chSemSignalI(&sem);
            chSysUnlockFromISR();
        });
        // Spin on the clock: the interrupt at 50 µs must preempt the spin.
        while (HK_HostKernel::now_us() < 200) {
            (void)chVTGetSystemTimeX();
            // Leaves a mark if main sees a time past 50 before the high thread has recorded
            // anything. A late preemption then fails the comparison below instead of passing
            // unnoticed.
            if (rec.order.empty() && HK_HostKernel::now_us() > 50) {
                rec.order.push_back("main saw 50 pass first");
            }
        }
        rec.order.push_back("main done");
    });
    EXPECT_EQ(rec.order, (std::vector<std::string>{"high at 50", "main done"}));
}

// The event is due at 10 but the lock is held until 100. It must stay pending and run on unlock,
// where it sees the time 100 and not its due time.
TEST(KernelScheduling, EventsDeferredWhileLocked)
{
    std::vector<uint64_t> fired;
    uint64_t unlocked_at = 0;
    run_main([&] {
        HK_HostKernel::schedule_event(10, "irq", [&] { fired.push_back(HK_HostKernel::now_us()); });
        chSysLock();
        HK_HostKernel::consume_us(100); // e.g. a flash erase with interrupts masked
        EXPECT_TRUE(fired.empty());
        unlocked_at = HK_HostKernel::now_us();
        chSysUnlock();
    });
    EXPECT_EQ(unlocked_at, 100u);
    EXPECT_EQ(fired, (std::vector<uint64_t>{100}));
}

// The counterpart without the lock: the 100 µs are interrupted at 10 and 30, the handlers see
// those times, and the total consumed stays 100.
TEST(KernelScheduling, BusyTimeOutsideTheLockLetsEventsRunAtTheirTime)
{
    std::vector<uint64_t> fired;
    run_main([&] {
        HK_HostKernel::schedule_event(10, "irq", [&] { fired.push_back(HK_HostKernel::now_us()); });
        HK_HostKernel::schedule_event(30, "irq", [&] { fired.push_back(HK_HostKernel::now_us()); });
        HK_HostKernel::consume_us(100);
        EXPECT_EQ(HK_HostKernel::now_us(), 100u);
    });
    EXPECT_EQ(fired, (std::vector<uint64_t>{10, 30}));
}

// With nobody ready, the clock must go to the nearest due item. That is the sleep at 5000000, not
// the event at 7000000, which is still pending when main returns.
TEST(KernelScheduling, TimeJumpsWhenEveryThreadIsBlocked)
{
    uint64_t woke = 0;
    run_main([&] {
        HK_HostKernel::schedule_event(7000000, "late", [] {});
        chThdSleepMilliseconds(5000);
        woke = HK_HostKernel::now_us();
    });
    EXPECT_EQ(woke, 5000000u);
}

// The loop body is empty, so the clock read in the condition has to move virtual time on, or the
// loop would never end.
TEST(KernelScheduling, ThreadSpinningOnTheClockTerminates)
{
    uint64_t end = 0;
    run_main([&] {
        const systime_t start = chVTGetSystemTimeX();
        // The cast back to systime_t keeps the difference modulo 65536 after the promotion to int.
        // With start 65500 and a reading of 100 the subtraction gives -65400, which the cast turns
        // into 136 elapsed ticks.
        while (systime_t(chVTGetSystemTimeX() - start) < 500) {
        }
        end = HK_HostKernel::now_us();
    });
    EXPECT_GE(end, 500u);
    EXPECT_LE(end, 501u);
}

// The stop comes from an event while main loops forever. The clock can still be read after the run
// and holds the time at which it ended.
TEST(KernelScheduling, StopRequestEndsTheRun)
{
    HK_HostKernel::Options opts;
    const auto r = HK_HostKernel::run(opts, [] {
        HK_HostKernel::schedule_event(1000, "stop", [] { HK_HostKernel::request_stop(); });
        for (;;) {
            chThdSleep(100);
        }
    });
    EXPECT_EQ(r, HK_HostKernel::RunResult::STOPPED);
    EXPECT_EQ(HK_HostKernel::now_us(), 1000u);
}

TEST(KernelScheduling, ThreadFunctionReturningEndsOnlyThatThread)
{
    std::vector<std::string> seen;
    run_main([&] {
        static WorkingArea<WA_BYTES> wa;
        thread_t *tp = chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO + 1, [](void *) {}, nullptr);
        // The thread outranks main, so it has run to its end before chThdCreateStatic returns. Its
        // thread object can still be read, but the registry walk below must no longer find it.
        EXPECT_EQ(tp->state, HK_THREAD_FINAL);
        for (thread_t *t = chRegFirstThread(); t != nullptr; t = chRegNextThread(t)) {
            seen.push_back(t->name != nullptr ? t->name : "?");
        }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"main"}));
}

// The peer starts below main and stays ready without running. Raising it above main and
// rescheduling must switch to it at once, so its entry lands before "main after".
TEST(KernelScheduling, PriorityChangesAndDirectWritesReschedule)
{
    std::vector<std::string> order;
    static std::vector<std::string> *log;
    log = &order;
    run_main([] {
        static WorkingArea<WA_BYTES> wa;
        thread_t *peer = chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO - 10, [](void *) { log->push_back("peer"); }, nullptr);
        log->push_back("main first");
        // Writing both priorities under the lock, then rescheduling, as the
        // board port does for its priority boosts.
        chSysLock();
        // prio is the effective priority the scheduler uses and realprio the base it returns to
        // when inheritance ends. Both are written so that the boost does not count as an inherited
        // one.
        peer->prio = NORMALPRIO + 5;
        peer->realprio = NORMALPRIO + 5;
        chSchRescheduleS();
        chSysUnlock();
        log->push_back("main after");
        // The call returns the previous priority. The peer has already finished, so main keeps the
        // CPU even at the lower value.
        EXPECT_EQ(chThdSetPriority(NORMALPRIO - 20), NORMALPRIO);
        EXPECT_EQ(chThdGetPriorityX(), NORMALPRIO - 20);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"main first", "peer", "main after"}));
}

TEST(KernelScheduling, SetPriorityKeepsAnInheritedPriority)
{
    run_main([] {
        static mutex_t m;
        static WorkingArea<WA_BYTES> wa;
        chMtxObjectInit(&m);
        chMtxLock(&m);
        // Outranks main, so it runs at once and blocks on m, lending main its priority until the
        // unlock.
        chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO + 50,
            [](void *) {
                chMtxLock(&m);
                chMtxUnlock(&m);
            },
            nullptr);
        EXPECT_EQ(chThdGetPriorityX(), NORMALPRIO + 50); // inherited
        chThdSetPriority(NORMALPRIO - 1);                // lowers the base only
        EXPECT_EQ(chThdGetPriorityX(), NORMALPRIO + 50);
        EXPECT_EQ(chThdGetSelfX()->realprio, NORMALPRIO - 1);
        // The loan ends here. Main drops to the base set in the meantime, NORMALPRIO - 1, and not
        // to the priority it had when it took the mutex.
        chMtxUnlock(&m);
        EXPECT_EQ(chThdGetPriorityX(), NORMALPRIO - 1);
    });
}

TEST(KernelScheduling, SavedLockStatusNests)
{
    run_main([] {
        const syssts_t outer = chSysGetStatusAndLockX(); // takes the lock
        const syssts_t inner = chSysGetStatusAndLockX(); // already held
        // The inner status recorded a lock that was already held, so restoring it leaves the lock
        // held. Statuses must be restored in reverse order of taking.
        chSysRestoreStatusX(inner);
        static semaphore_t s;
        chSemObjectInit(&s, 3);
        EXPECT_EQ(chSemGetCounterI(&s), 3); // an I-class call: the lock is still held
        chSysRestoreStatusX(outer);
        chThdSleep(1); // a thread call: the lock is free again
    });
}

TEST(KernelScheduling, InterruptSeesTheInterruptedThreadAndItsEntryTime)
{
    thread_t *in_isr_self = nullptr;
    thread_t *main_tp = nullptr;
    systimestamp_t stamp = 0;
    run_main([&] {
        main_tp = chThdGetSelfX();
        HK_HostKernel::schedule_event(1234, "gpio", [&] {
            in_isr_self = chThdGetSelfX();
            chSysLockFromISR();
            stamp = chVTGetTimeStampI();
            chSysUnlockFromISR();
        });
        // The spin keeps main on the CPU at 1234, so it is the thread the interrupt finds running.
        while (HK_HostKernel::now_us() < 2000) {
            (void)chVTGetSystemTimeX();
        }
    });
    EXPECT_EQ(in_isr_self, main_tp);
    EXPECT_EQ(stamp, 1234u);
}

// The clock starts at 0 in each run, so the sleep length is also the end time, and the counter
// shows it modulo 65536: 70000 reads as 4464.
TEST(KernelScheduling, SystemCounterIsSixteenBits)
{
    struct Case {
        uint32_t sleep_us;
        systime_t counter;
    };
    const Case cases[] = {
        {65535, 65535},
        {65536, 0},
        {70000, 70000 - 65536},
    };
    for (const Case &c : cases) {
        // Starts at 1, a value no case expects, so the case that wraps to 0 cannot pass without a
        // real reading.
        systime_t got = 1;
        run_main([&] {
            chThdSleepMicroseconds(c.sleep_us);
            got = chVTGetSystemTimeX();
        });
        EXPECT_EQ(got, c.counter) << c.sleep_us;
    }
}

// The peer is ready from its creation but waits until main yields. It then returns, so the second
// yield finds no equal thread and comes straight back.
TEST(KernelScheduling, YieldHandsTheCpuToAnEqualThread)
{
    std::vector<std::string> order;
    static std::vector<std::string> *log;
    log = &order;
    run_main([] {
        static WorkingArea<WA_BYTES> wa;
        chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO, [](void *) { log->push_back("peer"); }, nullptr);
        log->push_back("main before");
        chThdYield();
        log->push_back("main after");
        chThdYield(); // nobody else ready: main goes on
        log->push_back("main last");
    });
    EXPECT_EQ(order, (std::vector<std::string>{"main before", "peer", "main after", "main last"}));
}

TEST(KernelScheduling, RunCanOutliveTheMainThread)
{
    static uint64_t worker_done_at;
    worker_done_at = 0;
    HK_HostKernel::Options opts;
    opts.duration_us = 1000;
    opts.stop_when_main_returns = false;
    const auto r = HK_HostKernel::run(opts, [] {
        // Must be static: the worker still runs on this area after the main function has returned.
        static WorkingArea<WA_BYTES> wa;
        // Being below main, the worker first runs once main has returned. It wakes at 500, and the
        // run then goes on to its limit of 1000.
        chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO - 1,
            [](void *) {
                chThdSleep(500);
                worker_done_at = HK_HostKernel::now_us();
            },
            nullptr);
    });
    EXPECT_EQ(r, HK_HostKernel::RunResult::DURATION_REACHED);
    EXPECT_EQ(worker_done_at, 500u);
}

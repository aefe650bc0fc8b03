// The host side of the kernel: determinism and the trace, host posts,
// fault injection, halting, wrong-context calls, stack figures and
// running the kernel many times in one process.
#include "tests/platform/kernel/KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

using namespace kernel_test;

namespace {

// A small program with three threads, a timer and an interrupt source,
// whose interleaving depends on priorities and virtual time only.
void busy_program()
{
    // Static because the captureless thread functions and the timer callback use these objects.
    // They outlive a run, so the semaphore and the timer are set up again on every call.
    static WorkingArea<WA_BYTES> wa[3];
    static semaphore_t sem;
    static virtual_timer_t vt;
    static thread_t *evt_thread;
    chSemObjectInit(&sem, 0);
    chVTObjectInit(&vt);
    chThdCreateStatic(
        &wa[0], sizeof wa[0], 100,
        [](void *) {
            for (int i = 0; i < 20; i++) {
                // Each pass ends with a signal or after 700 us; both kinds of wake-up end up in
                // the trace.
                chSemWaitTimeout(&sem, 700);
            }
        },
        nullptr);
    // The handle is kept because the timer callback signals this thread.
    evt_thread = chThdCreateStatic(
        &wa[1], sizeof wa[1], 90,
        [](void *) {
            for (int i = 0; i < 10; i++) {
                chEvtWaitAnyTimeout(EVENT_MASK(0), 2000);
                // The semaphore is signalled whether the wait saw the event or timed out.
                chSemSignal(&sem);
            }
        },
        nullptr);
    // Same priority as the event thread, so the order among equals counts towards the trace too.
    chThdCreateStatic(
        &wa[2], sizeof wa[2], 90,
        [](void *) {
            for (int i = 0; i < 30; i++) {
                // 30 sleeps of 333 us make 9990 us, so this thread is done before main's 15 ms are
                // over.
                chThdSleep(333);
            }
        },
        nullptr);
    // A static function pointer lets the captureless lambda name itself when it sets the timer
    // again.
    static vtfunc_t tick;
    tick = [](virtual_timer_t *vtp, void *) {
        chSysLockFromISR();
        chEvtSignalI(evt_thread, EVENT_MASK(0));
        // The timer is one-shot and is set again from its own callback, firing at 500, 1600, 2700
        // us and so on. The I-class calls need the lock taken just above.
        chVTSetI(vtp, 1100, tick, nullptr);
        chSysUnlockFromISR();
    };
    chVTSet(&vt, 500, tick, nullptr);
    for (int i = 0; i < 5; i++) {
        // The interrupts come at 10, 1510, 3010, 4510 and 6010 us, off the timer's beat.
        HK_HostKernel::schedule_event(uint64_t(i) * 1500 + 10, "uart", [] {
            chSysLockFromISR();
            chSemSignalI(&sem);
            chSysUnlockFromISR();
        });
    }
    // This sleep fixes the length of the program: main returns at 15000 us, the figure
    // ManyRunsInOneProcess expects.
    chThdSleepMilliseconds(15);
    // The callback keeps setting the timer, so it has to be stopped here before main returns.
    chVTReset(&vt);
}

std::string traced_run(const std::function<void()> &program)
{
    HK_HostKernel::Options opts;
    opts.duration_us = 1000000;
    opts.trace = HK_HostKernel::TraceMode::MEMORY;
    HK_HostKernel::run(opts, program);
    // The trace is read after the run has ended and returned as a string of its own, so a later
    // run cannot change it.
    return HK_HostKernel::trace_text();
}

} // namespace

TEST(KernelHostSide, SameProgramTwiceGivesTheSameTrace)
{
    const std::string first = traced_run(busy_program);
    const std::string second = traced_run(busy_program);
    EXPECT_GT(first.size(), 2000u); // a real interleaving, not an empty trace
    EXPECT_NE(first.find("switch"), std::string::npos);
    EXPECT_NE(first.find("event uart"), std::string::npos);
    EXPECT_NE(first.find("timer"), std::string::npos);
    EXPECT_EQ(first, second);
}

TEST(KernelHostSide, ManyRunsInOneProcess)
{
    for (int i = 0; i < 30; i++) {
        uint64_t end = 0;
        const auto r = run_main([&] {
            busy_program();
            // Taken inside the run, as the last thing main does.
            end = HK_HostKernel::now_us();
        });
        ASSERT_EQ(r, HK_HostKernel::RunResult::MAIN_RETURNED);
        // An exact figure: virtual time that carried over from an earlier run, or that depended on
        // the host's load, would show here.
        ASSERT_EQ(end, 15000u) << "run " << i;
    }
}

TEST(KernelHostSide, HostPostRunsInInterruptContextAtAVirtualTime)
{
    std::atomic<bool> posted{false};
    bool in_isr = false;
    uint64_t woke_at = 0;
    uint64_t posted_at = 0;
    std::thread host_io;
    HK_HostKernel::Options opts;
    // At 1000 times wall speed these 60 virtual seconds last about 60 ms, the time the host thread
    // has to get its post in.
    opts.duration_us = 60 * 1000000ull;
    opts.speedup = 1000.0f; // one wall ms is a virtual second
    const auto r = HK_HostKernel::run(opts, [&] {
        static thread_reference_t ref;
        // The posted function captures nothing, so it reaches the test's locals through these
        // static pointers, which are set again on each run.
        static bool *isr_flag;
        static uint64_t *at;
        ref = nullptr;
        isr_flag = &in_isr;
        at = &posted_at;
        host_io = std::thread([&] {
            // The host thread is no kernel thread. It only hands over a function, and the kernel
            // runs that function in interrupt context, where the FromISR locks and chThdResumeI
            // are allowed.
            HK_HostKernel::post_from_host("tcp rx", [] {
                *isr_flag = chSysIsInISRX();
                *at = HK_HostKernel::now_us();
                chSysLockFromISR();
                chThdResumeI(&ref, MSG_OK);
                chSysUnlockFromISR();
            });
            posted = true;
        });
        // chThdSuspendS has to be entered with the lock held.
        chSysLock();
        const msg_t msg = chThdSuspendS(&ref); // waits for the host's bytes
        chSysUnlock();
        EXPECT_EQ(msg, MSG_OK);
        woke_at = HK_HostKernel::now_us();
    });
    // A std::thread must be joined before it is destroyed, and joining also makes sure that posted
    // has been written before it is checked.
    host_io.join();
    EXPECT_EQ(r, HK_HostKernel::RunResult::MAIN_RETURNED);
    EXPECT_TRUE(posted);
    EXPECT_TRUE(in_isr);
    // Resuming takes no virtual time, so main wakes at the very instant the post ran.
    EXPECT_EQ(woke_at, posted_at);
    EXPECT_LT(woke_at, opts.duration_us);
}

TEST(KernelHostSide, PostOutsideARunIsDropped)
{
    bool ran = false;
    // No run is active yet. The post must not be kept for the run that follows, which would
    // otherwise have 10 us to execute it.
    HK_HostKernel::post_from_host("late", [&] { ran = true; });
    run_main([] { chThdSleep(10); });
    EXPECT_FALSE(ran);
}

TEST(KernelHostSide, CancelledEventNeverRuns)
{
    int runs = 0;
    run_main([&] {
        // Both events are due at 100 us and add different amounts: 10 at the end means only "y"
        // ran, while 11 would mean that the cancel had no effect.
        const uint64_t id = HK_HostKernel::schedule_event(100, "x", [&] { runs++; });
        HK_HostKernel::schedule_event(100, "y", [&] { runs += 10; });
        EXPECT_TRUE(HK_HostKernel::cancel_event(id));
        // The id is no longer pending, so a second cancel reports false.
        EXPECT_FALSE(HK_HostKernel::cancel_event(id));
        chThdSleep(200);
    });
    EXPECT_EQ(runs, 10);
}

namespace {

// What the hooks saw. It lives in a global because the hooks are plain functions without an
// argument for state of their own.
struct FaultSeen {
    HK_FaultContext ctx{};
    int faults = 0;
    int overflows = 0;
    std::string halt_reason;
    std::string overflow_thread;
};
FaultSeen g_seen;

void on_fault(const HK_FaultContext &ctx)
{
    g_seen.ctx = ctx;
    g_seen.faults++;
    // Halting from the hook is what ends the run as HALTED; the reason given here comes back
    // through on_halt.
    chSysHalt("fault recorded");
}

void on_overflow(thread_t *tp)
{
    // This hook records and returns without halting, which is what lets the thread continue.
    g_seen.overflows++;
    g_seen.overflow_thread = tp->name != nullptr ? tp->name : "";
}

void on_halt(const char *reason)
{
    g_seen.halt_reason = reason;
}

} // namespace

TEST(KernelHostSide, InjectedFaultsReachTheHooksOnTheirThread)
{
    // The fault to inject, by kind, address and lr, and the register values the hook should see.
    struct Case {
        HK_FaultKind kind;
        uint32_t address;
        uint32_t ipsr;
        uint32_t bfar;
        uint32_t mmfar;
        uint32_t lr;
    };
    // The address shows up in one register at most: bfar for the hard fault, mmfar for the memory
    // fault. The ipsr values are the Cortex-M exception numbers.
    const Case cases[] = {
        {HK_FaultKind::HARD_FAULT, 0x1234, 3, 0x1234, 0, 0x08004001},
        {HK_FaultKind::MEMORY_FAULT, 0x5678, 4, 0, 0x5678, 0},
        {HK_FaultKind::USAGE_FAULT, 0, 6, 0, 0, 0x08000101},
        {HK_FaultKind::NMI, 0, 2, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The record is cleared for each case, so a count of 1 belongs to that case alone.
        g_seen = FaultSeen{};
        hk_kernel_set_hooks(HK_KernelHooks{on_fault, on_overflow, on_halt});
        static thread_t *victim;
        static bool victim_continued;
        victim_continued = false;
        const auto r = run_main([&] {
            static WorkingArea<WA_BYTES> wa;
            victim = chThdCreateStatic(
                &wa, sizeof wa, 50,
                [](void *) {
                    chRegSetThreadName("victim");
                    for (;;) {
                        chThdSleep(100);
                        // Only a wake-up after 1000 us sets this, so the normal ones before the
                        // fault do not count. Main sleeps for 100 ms, ample time for a surviving
                        // victim to get there.
                        victim_continued = HK_HostKernel::now_us() > 1000;
                    }
                },
                nullptr);
            // At 550 us the victim is asleep between its wake-ups at 500 and 600. The fault waits
            // for the thread to run again, so the halt comes at 600.
            HK_HostKernel::schedule_event(550, "fault", [&] {
                HK_HostKernel::inject_fault(victim, c.kind, c.address, c.lr);
            });
            chThdSleepMilliseconds(100);
        });
        EXPECT_EQ(r, HK_HostKernel::RunResult::HALTED);
        EXPECT_EQ(g_seen.faults, 1);
        EXPECT_EQ(g_seen.ctx.kind, c.kind);
        EXPECT_EQ(g_seen.ctx.ipsr, c.ipsr);
        EXPECT_EQ(g_seen.ctx.bfar, c.bfar);
        EXPECT_EQ(g_seen.ctx.mmfar, c.mmfar);
        EXPECT_EQ(g_seen.ctx.lr, c.lr);
        EXPECT_EQ(g_seen.ctx.icsr & 0x1FFu, c.ipsr); // the active vector
        EXPECT_EQ(g_seen.ctx.thread, victim);
        EXPECT_EQ(g_seen.halt_reason, "fault recorded");
        EXPECT_FALSE(victim_continued);
        EXPECT_EQ(HK_HostKernel::now_us(), 600u); // the victim's next wake-up
    }
    // Hooks stay installed between runs, so they are taken out again for the tests that follow.
    hk_kernel_set_hooks(HK_KernelHooks{});
}

TEST(KernelHostSide, StackOverflowHookMayLetTheThreadContinue)
{
    g_seen = FaultSeen{};
    hk_kernel_set_hooks(HK_KernelHooks{on_fault, on_overflow, on_halt});
    const auto r = run_main([] {
        chRegSetThreadName("main");
        // The main thread is its own target. The hook returns, so the sleep below is reached and
        // main ends normally.
        HK_HostKernel::inject_fault(chThdGetSelfX(), HK_FaultKind::STACK_OVERFLOW);
        chThdSleep(10);
    });
    hk_kernel_set_hooks(HK_KernelHooks{});
    EXPECT_EQ(r, HK_HostKernel::RunResult::MAIN_RETURNED);
    EXPECT_EQ(g_seen.overflows, 1);
    EXPECT_EQ(g_seen.overflow_thread, "main");
}

TEST(KernelHostSide, FaultWithoutHooksHaltsTheSystem)
{
    hk_kernel_set_hooks(HK_KernelHooks{});
    const auto r = run_main([] {
        HK_HostKernel::inject_fault(chThdGetSelfX(), HK_FaultKind::HARD_FAULT);
        // Reached only if inject_fault returns; with no hook to decide otherwise, a fault has to
        // halt the run.
        ADD_FAILURE() << "a fault returned to the thread";
    });
    EXPECT_EQ(r, HK_HostKernel::RunResult::HALTED);
}

TEST(KernelHostSide, StackFiguresFollowTheHostStackScaled)
{
    run_main([] {
        static WorkingArea<2048> wa;
        static semaphore_t done;
        chSemObjectInit(&done, 0);
        // One priority above main, so the thread has used its stack and is waiting on the
        // semaphore by the time this call returns.
        thread_t *tp = chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO + 1,
            [](void *) {
                // Use a good part of the host stack.
                volatile uint8_t big[96 * 1024];
                // One write in every 64 bytes is enough to touch the whole array, and volatile
                // keeps the compiler from dropping the writes.
                for (size_t i = 0; i < sizeof big; i += 64) {
                    big[i] = 1;
                }
                // Waiting here keeps the thread alive while main reads its figures.
                chSemWait(&done);
            },
            nullptr);
        // The thread_t takes the top of the working area; what lies below it is the stack.
        const size_t stack = size_t(reinterpret_cast<uint8_t *>(tp) - tp->wabase);
        // Counts the fill bytes still untouched, four at a time from the low end. The stack grows
        // down towards wabase, so the first changed word marks its deepest use.
        auto free_bytes = [&] {
            size_t n = 0;
            while (n + 4 <= stack && tp->wabase[n] == 0x55 && tp->wabase[n + 1] == 0x55 &&
                   tp->wabase[n + 2] == 0x55 && tp->wabase[n + 3] == 0x55) {
                n += 4;
            }
            return n;
        };
        // The registry walk refreshes the figures.
        for (thread_t *t = chRegFirstThread(); t != nullptr; t = chRegNextThread(t)) {
        }
        const size_t free_now = free_bytes();
        const double used_fraction = 1.0 - double(free_now) / double(stack);
        // The array's share of the real host stack. The small working area should show the same
        // share as used, with 0.01 allowed for rounding below and 0.2 above for the other stack
        // frames.
        const double host_fraction = 96.0 * 1024 / HK_HostKernel::host_stack_bytes(sizeof wa);
        EXPECT_GE(used_fraction, host_fraction - 0.01);
        EXPECT_LT(used_fraction, host_fraction + 0.2);
        // Lets the thread out of its wait so that it can end.
        chSemSignal(&done);
    });
}

using KernelHostSideDeathTest = ::testing::Test;

TEST(KernelHostSideDeathTest, ThreadCallFromInterruptStopsWithAMessage)
{
    // In this style the child process starts the test program anew instead of carrying on from a
    // bare fork, which matters because kernel runs use host threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_main([] {
                     HK_HostKernel::schedule_event(5, "bad", [] { chThdSleep(10); });
                     // Main has to outlast the 5 us until the event, or the run would end before
                     // the handler made its call.
                     chThdSleep(100);
                 }),
                 "chThdSleep: called from an interrupt handler");
}

TEST(KernelHostSideDeathTest, WrongLockStateStopsWithAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        // A plain function pointer, so the bodies have to be lambdas without captures.
        void (*body)();
        const char *message;
    };
    // Each body breaks one rule: locking twice, unlocking without the lock, an I-class call
    // without it, and sleeping while holding it. The message names the call that was refused.
    const Case cases[] = {
        {[] {
             chSysLock();
             chSysLock();
         },
         "chSysLock: called with the kernel lock held"},
        {[] { chSysUnlock(); }, "chSysUnlock: called without the kernel lock"},
        {[] {
             semaphore_t s;
             chSemObjectInit(&s, 0);
             chSemSignalI(&s);
         },
         "chSemSignalI: needs the kernel lock"},
        {[] {
             chSysLock();
             chThdSleep(1);
         },
         "chThdSleep: called with the kernel lock held"},
    };
    for (const Case &c : cases) {
        // The body dies in a child process, so the loop goes on to the next case.
        EXPECT_DEATH(run_main(c.body), c.message);
    }
}

TEST(KernelHostSideDeathTest, FreeingWhatIsNoHeapBlockStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_main([] {
                     void *p = chHeapAlloc(nullptr, 16);
                     chHeapFree(p);
                     // The first free is valid; the second gets the same address, which no longer
                     // belongs to an allocated block.
                     chHeapFree(p);
                 }),
                 "chHeapFree: not an allocated heap block");
}

TEST(KernelHostSide, PacingDoesNotChangeTheRun)
{
    HK_HostKernel::Options opts;
    opts.duration_us = 1000000;
    opts.trace = HK_HostKernel::TraceMode::MEMORY;
    HK_HostKernel::run(opts, busy_program);
    // Copied before the second run, because trace_text gives the trace of the latest one.
    const std::string fast = HK_HostKernel::trace_text();
    opts.speedup = 20.0f; // 15 ms of virtual time: under a millisecond of wall time
    HK_HostKernel::run(opts, busy_program);
    EXPECT_EQ(HK_HostKernel::trace_text(), fast);
}

TEST(KernelHostSideDeathTest, ThreadEndingWithAMutexHeldStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_main([] {
                     // Static because the check comes when the thread exits, after the function
                     // has returned; a local mutex would be gone by then.
                     static mutex_t m;
                     chMtxObjectInit(&m);
                     chMtxLock(&m);
                 }),
                 "thread exit: the thread still holds a mutex");
}

namespace {

// The number of host threads in this process, from the "Threads:" line of Linux's process status;
// -1 when the file cannot be opened or has no such line.
int host_thread_count()
{
    FILE *f = fopen("/proc/self/status", "r");
    int n = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        // On lines that do not match, sscanf leaves n alone, so it stays -1 until the right line
        // is found.
        if (sscanf(line, "Threads: %d", &n) == 1) {
            break;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return n;
}

} // namespace

TEST(KernelHostSide, EndedThreadsGiveBackTheirHostThreads)
{
    int during = 0;
    int before = 0;
    run_main([&] {
        before = host_thread_count();
        for (int i = 0; i < 100; i++) {
            // The thread starts at once, being above main, sleeps 5 us and ends within main's 10
            // us sleep. So no two of the 100 are alive together.
            thread_t *tp = chThdCreateFromHeap(
                nullptr, 1024, "brief", NORMALPRIO + 1, [](void *) { chThdSleep(5); }, nullptr);
            ASSERT_NE(tp, nullptr);
            chThdSleep(10);
        }
        during = host_thread_count();
    });
    // The margin of 2 covers an ended thread whose host thread is not quite gone. If none were
    // given back, the count would be about 100 higher.
    EXPECT_LE(during, before + 2);
}

// An orderly end: the duration or a stop request starts on_stop in a
// thread of its own at the highest priority; the run ends when it returns,
// at the grace bound when it does not, or at a second stop request.
TEST(KernelHostSide, OrderlyStopRunsInAThreadOfItsOwnAndIsBounded)
{
    // What on_stop does after its 2 ms sleep.
    enum class Stop : uint8_t { RETURNS, NEVER_RETURNS, REQUESTS_AGAIN };
    struct Case {
        const char *what;
        bool by_request; // else by the duration
        Stop stop;
        // The start of the stop plus the shorter of 2 ms of on_stop and 3 ms of grace: by
        // duration, 10000 + 2000 = 12000, or 13000 when stuck; by request, 4000 + 2000 = 6000, or
        // 7000 when stuck. A second request also comes at 6000.
        uint64_t expected_end_us;
        HK_HostKernel::RunResult expected;
    };
    // The duration is 10 ms and the grace 3 ms; a request is made at 4 ms,
    // and on_stop sleeps 2 ms before it returns or asks again.
    const Case cases[] = {
        {"duration, returns", false, Stop::RETURNS, 12000,
         HK_HostKernel::RunResult::DURATION_REACHED},
        {"duration, stuck", false, Stop::NEVER_RETURNS, 13000,
         HK_HostKernel::RunResult::DURATION_REACHED},
        {"request, returns", true, Stop::RETURNS, 6000, HK_HostKernel::RunResult::STOPPED},
        {"request, stuck", true, Stop::NEVER_RETURNS, 7000, HK_HostKernel::RunResult::STOPPED},
        {"request, asks again", true, Stop::REQUESTS_AGAIN, 6000,
         HK_HostKernel::RunResult::STOPPED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // These are static because on_stop captures nothing. Each case sets them again before its
        // run.
        static Stop stop;
        static std::string stop_thread;
        static tprio_t stop_prio;
        static uint64_t end_us;
        stop = c.stop;
        stop_thread.clear();
        stop_prio = 0;
        end_us = 0;
        HK_HostKernel::Options opts;
        opts.duration_us = 10000;
        opts.stop_grace_us = 3000;
        // The main function below loops for ever, so only the duration or a request can end these
        // runs.
        opts.stop_when_main_returns = false;
        opts.on_stop = [] {
            stop_thread = chRegGetThreadNameX(chThdGetSelfX());
            stop_prio = chThdGetPriorityX();
            chThdSleep(2000);
            if (stop == Stop::REQUESTS_AGAIN) {
                HK_HostKernel::request_stop();
                // Gives the kernel the chance to end the run. The line after it is reached only
                // when the second request was ignored.
                chThdSleep(1);
                ADD_FAILURE() << "the second request did not end the run";
            }
            // Only NEVER_RETURNS stays in this loop, until the grace bound cuts it off; RETURNS
            // falls through and ends the stop thread.
            while (stop == Stop::NEVER_RETURNS) {
                chThdSleep(100);
            }
        };
        const bool by_request = c.by_request;
        const auto r = HK_HostKernel::run(opts, [by_request] {
            // A busy firmware thread keeps running while the stop runs.
            for (;;) {
                // Main wakes at every multiple of 100 us, so the clock reads exactly 4000 on one
                // pass and the request is made once. A second one from here would end the run
                // early.
                if (by_request && HK_HostKernel::now_us() == 4000) {
                    HK_HostKernel::request_stop();
                }
                end_us = HK_HostKernel::now_us();
                chThdSleep(100);
            }
        });
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(stop_thread, "stop");
        EXPECT_EQ(stop_prio, HIGHPRIO);
        // The main thread's last wake-up before the end.
        EXPECT_EQ(end_us, c.expected_end_us - 100);
    }
}

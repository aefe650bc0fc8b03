// Recursive mutexes: nesting, priority inheritance through a chain and its
// end on unlock, and the forced release that breaks a deadlock.
#include "tests/platform/kernel/KernelTestSupport.hpp"

#include <gtest/gtest.h>

using namespace kernel_test;

namespace {

// Low, mid and high threads around two mutexes, for the chain test.
struct Chain {
    mutex_t m1; // held by low, wanted by mid
    mutex_t m2; // held by mid, wanted by high
    semaphore_t go_low, go_mid, go_high;
    thread_t *low = nullptr;
    thread_t *mid = nullptr;
    thread_t *high = nullptr;
    tprio_t low_prio_while_blocking = 0;
    tprio_t mid_prio_while_blocking = 0;
    tprio_t low_prio_after_unlock = 0;
    tprio_t mid_prio_after_unlock = 0;
    bool high_got_m2 = false;
};

Chain *g_chain = nullptr;

void chain_low(void *)
{
    Chain &c = *g_chain;
    chMtxLock(&c.m1);
    chSemWait(&c.go_low);
    // Mid and high are waiting now.
    c.low_prio_while_blocking = c.low->prio;
    c.mid_prio_while_blocking = c.mid->prio;
    chMtxUnlock(&c.m1);
    c.low_prio_after_unlock = chThdGetPriorityX();
}

void chain_mid(void *)
{
    Chain &c = *g_chain;
    chMtxLock(&c.m2);
    chSemWait(&c.go_mid);
    chMtxLock(&c.m1);
    chMtxUnlock(&c.m1);
    chMtxUnlock(&c.m2);
    c.mid_prio_after_unlock = chThdGetPriorityX();
}

void chain_high(void *)
{
    Chain &c = *g_chain;
    chSemWait(&c.go_high);
    chMtxLock(&c.m2);
    c.high_got_m2 = true;
    chMtxUnlock(&c.m2);
}

} // namespace

TEST(KernelMutex, RecursiveLockTakenTwiceReleasedTwice)
{
    struct Result {
        bool other_got_it_while_nested = true;
        bool other_got_it_after_release = false;
    } r;
    run_main([&] {
        static mutex_t m;
        chMtxObjectInit(&m);
        chMtxLock(&m);
        chMtxLock(&m);
        EXPECT_EQ(m.cnt, 2);
        static WorkingArea<WA_BYTES> wa;
        static Result *res;
        res = &r;
        thread_t *tp = chThdCreateStatic(
            &wa, sizeof wa, NORMALPRIO + 1,
            [](void *) { res->other_got_it_while_nested = chMtxTryLock(&m); }, nullptr);
        (void)tp;
        chMtxUnlock(&m);
        EXPECT_EQ(m.owner, chThdGetSelfX()); // one level left
        chMtxUnlock(&m);
        EXPECT_EQ(m.owner, nullptr);
        r.other_got_it_after_release = chMtxTryLock(&m);
        chMtxUnlock(&m);
    });
    EXPECT_FALSE(r.other_got_it_while_nested);
    EXPECT_TRUE(r.other_got_it_after_release);
}

TEST(KernelMutex, PriorityInheritanceThroughAChainEndsOnUnlock)
{
    Chain c;
    g_chain = &c;
    run_main([&] {
        static WorkingArea<WA_BYTES> wa[3];
        chMtxObjectInit(&c.m1);
        chMtxObjectInit(&c.m2);
        chSemObjectInit(&c.go_low, 0);
        chSemObjectInit(&c.go_mid, 0);
        chSemObjectInit(&c.go_high, 0);
        c.low = chThdCreateStatic(&wa[0], sizeof wa[0], 10, chain_low, nullptr);
        c.mid = chThdCreateStatic(&wa[1], sizeof wa[1], 20, chain_mid, nullptr);
        c.high = chThdCreateStatic(&wa[2], sizeof wa[2], 30, chain_high, nullptr);
        chThdSleep(1); // low and mid take their mutexes
        chSemSignal(&c.go_mid);
        chThdSleep(1); // mid blocks on m1 (low's): low inherits 20
        EXPECT_EQ(c.low->prio, 20);
        chSemSignal(&c.go_high);
        chThdSleep(1); // high blocks on m2 (mid's): mid and low inherit 30
        EXPECT_EQ(c.mid->prio, 30);
        EXPECT_EQ(c.low->prio, 30);
        chSemSignal(&c.go_low); // low runs at 30, unlocks, the chain unwinds
        chThdSleep(10);
    });
    EXPECT_EQ(c.low_prio_while_blocking, 30);
    EXPECT_EQ(c.mid_prio_while_blocking, 30);
    EXPECT_EQ(c.low_prio_after_unlock, 10);
    EXPECT_EQ(c.mid_prio_after_unlock, 20);
    EXPECT_TRUE(c.high_got_m2);
}

namespace {

struct Deadlock {
    mutex_t m;
    thread_t *owner = nullptr;
    tprio_t owner_prio_before = 0;
    tprio_t owner_prio_after = 0;
    bool waiter_got_it = false;
    thread_t *owner_after_late_unlock = nullptr;
    uint32_t stale_before = 0;
    uint32_t stale_after = 0;
};
Deadlock *g_dl = nullptr;

} // namespace

TEST(KernelMutex, ForcedReleaseEndsInheritanceAndIgnoresTheLateUnlock)
{
    Deadlock d;
    g_dl = &d;
    run_main([&] {
        static WorkingArea<WA_BYTES> wa_owner, wa_waiter;
        chMtxObjectInit(&d.m);
        // The owner takes the mutex twice and then sleeps for a long time
        // (a stuck thread), holding it.
        d.owner = chThdCreateStatic(
            &wa_owner, sizeof wa_owner, 50,
            [](void *) {
                chMtxLock(&g_dl->m);
                chMtxLock(&g_dl->m);
                chThdSleepMilliseconds(100);
                g_dl->stale_before = hk_kernel_stale_unlock_count();
                chMtxUnlock(&g_dl->m);
                chMtxUnlock(&g_dl->m);
                g_dl->stale_after = hk_kernel_stale_unlock_count();
            },
            nullptr);
        chThdSleep(1);
        // The waiter (say, the main loop) blocks on it at priority 90.
        chThdCreateStatic(
            &wa_waiter, sizeof wa_waiter, 90,
            [](void *) {
                chMtxLock(&g_dl->m);
                g_dl->waiter_got_it = true;
                chThdSleepMilliseconds(500); // still the owner when the late unlocks come
                chMtxUnlock(&g_dl->m);
            },
            nullptr);
        chThdSleep(1);
        d.owner_prio_before = d.owner->prio;
        // A monitor breaks the deadlock.
        chSysLock();
        thread_t *waiting = nullptr;
        for (thread_t *tp = chRegFirstThread(); tp != nullptr; tp = chRegNextThread(tp)) {
            if (tp->state == HK_THREAD_WTMTX && tp->wtmtxp == &d.m) {
                waiting = tp;
            }
        }
        ASSERT_NE(waiting, nullptr);
        ASSERT_EQ(d.m.owner, d.owner);
        chMtxForceReleaseS(&d.m);
        d.owner_prio_after = d.owner->prio;
        chSchRescheduleS();
        chSysUnlock();
        chThdSleepMilliseconds(200); // the owner wakes and unlocks twice
        d.owner_after_late_unlock = d.m.owner;
        chThdSleepMilliseconds(400);
    });
    EXPECT_EQ(d.owner_prio_before, 90);
    EXPECT_EQ(d.owner_prio_after, 50);
    EXPECT_TRUE(d.waiter_got_it);
    EXPECT_EQ(d.stale_after - d.stale_before, 2u);
    EXPECT_NE(d.owner_after_late_unlock, d.owner);
}

TEST(KernelMutex, WaitersServedByPriorityThenArrival)
{
    static std::vector<int> order;
    order.clear();
    run_main([] {
        static mutex_t m;
        static WorkingArea<WA_BYTES> wa[4];
        static const int ids[4] = {0, 1, 2, 3};
        // Four waiters: priorities 20, 30, 20, 30 in arrival order.
        static const tprio_t prios[4] = {20, 30, 20, 30};
        chMtxObjectInit(&m);
        chMtxLock(&m);
        chThdSetPriority(100);
        for (int i = 0; i < 4; i++) {
            chThdCreateStatic(
                &wa[i], sizeof wa[i], prios[i],
                [](void *arg) {
                    chMtxLock(&m);
                    order.push_back(*static_cast<const int *>(arg));
                    chMtxUnlock(&m);
                },
                const_cast<int *>(&ids[i]));
            chThdSleep(1); // it queues on the mutex now
        }
        chMtxUnlock(&m);
        chThdSleep(10);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));
}

namespace {

struct Cycle {
    mutex_t a, b;
    int finished = 0;
};
Cycle *g_cycle = nullptr;

// Takes first, waits a moment so the other thread takes its own first
// mutex, then wants second: the two threads deadlock.
void take_both(mutex_t *first, mutex_t *second)
{
    chMtxLock(first);
    chThdSleep(10);
    chMtxLock(second);
    chMtxUnlock(second);
    chMtxUnlock(first);
    g_cycle->finished++;
}

} // namespace

TEST(KernelMutex, DeadlockCycleIsBrokenByAForcedRelease)
{
    Cycle c;
    g_cycle = &c;
    uint32_t stale = 0;
    run_main([&] {
        static WorkingArea<WA_BYTES> wa[2];
        chMtxObjectInit(&c.a);
        chMtxObjectInit(&c.b);
        thread_t *t1 = chThdCreateStatic(
            &wa[0], sizeof wa[0], 40, [](void *) { take_both(&g_cycle->a, &g_cycle->b); }, nullptr);
        thread_t *t2 = chThdCreateStatic(
            &wa[1], sizeof wa[1], 50, [](void *) { take_both(&g_cycle->b, &g_cycle->a); }, nullptr);
        chThdSleep(100);
        EXPECT_EQ(t1->state, HK_THREAD_WTMTX);
        EXPECT_EQ(t2->state, HK_THREAD_WTMTX);
        EXPECT_EQ(t1->prio, 50); // inherited from t2 through the cycle
        EXPECT_EQ(c.finished, 0);
        chSysLock();
        chMtxForceReleaseS(&c.a); // t1 loses a; t2 gets it and finishes
        chSchRescheduleS();
        chSysUnlock();
        chThdSleep(100);
        stale = hk_kernel_stale_unlock_count();
    });
    EXPECT_EQ(c.finished, 2);
    EXPECT_EQ(stale, 1u); // t1's unlock of the mutex taken from it
}

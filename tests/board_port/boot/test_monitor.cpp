// The stall monitor: a main loop stuck on a mutex another thread holds is
// reported (MON records from 200 ms), the mutex is taken from its owner at
// 500 ms (DLCK record and "CRITICAL Deadlock ..."), and the loop resumes.
// The former owner's late unlock is ignored and counted.
#include "board_port/Semaphore.hpp"
#include "board_port/malloc.hpp"
#include "hal/WithSemaphore.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"

namespace board_test {
namespace {

class MonitorTest : public BoardFixture {
protected:
    // A thread that takes the lock, keeps it for hold_ms, then gives it.
    struct Holder {
        ChibiOS::Semaphore *sem = nullptr;
        uint32_t hold_ms = 0;
        bool gave = false;
        void body()
        {
            sem->take_blocking();
            chThdSleepMilliseconds(hold_ms);
            gave = sem->give();
        }
    };

    ChibiOS::Semaphore sem;
    Holder holder;
    uint64_t stall_start_us = 0;
    uint64_t got_lock_us = 0;
    unsigned loops_after = 0;
    uint16_t lock_line = 0;

    // From the first loop: the holder takes the lock, then the main
    // thread waits for it (through WITH_SEMAPHORE, which leaves its line in
    // the persistent data) and carries on looping once it has it.
    void stall_on_lock(uint32_t hold_ms, uint32_t expect_ms)
    {
        holder.sem = &sem;
        holder.hold_ms = hold_ms;
        vehicle.on_loop = [this, expect_ms] {
            chThdSleepMilliseconds(1);
            if (stall_start_us != 0) {
                if (got_lock_us != 0) {
                    loops_after++;
                }
                return;
            }
            hal.scheduler->thread_create(FUNCTOR_BIND(&holder, &Holder::body, void), "holder", 1024,
                                         HK_HAL::Scheduler::PRIORITY_IO, 0);
            chThdSleepMilliseconds(2);
            stall_start_us = HK_HostKernel::now_us();
            if (expect_ms > 0) {
                hal.scheduler->expect_delay_ms(expect_ms);
            }
            {
                lock_line = __LINE__ + 1;
                WITH_SEMAPHORE(sem);
                got_lock_us = HK_HostKernel::now_us();
            }
            if (expect_ms > 0) {
                hal.scheduler->expect_delay_ms(0);
            }
        };
    }
};

TEST_F(MonitorTest, StallOnHeldMutexIsReportedAndBroken)
{
    stall_on_lock(60000, 0);
    boot(3000000);

    ASSERT_NE(stall_start_us, 0u);
    // MON records while the main thread is stuck: the first above 199 ms.
    ASSERT_FALSE(services.mon.empty());
    EXPECT_GE(services.mon.front().loop_delay_ms, 200u);
    EXPECT_LT(services.mon.front().loop_delay_ms, 300u);
    EXPECT_EQ(services.mon.front().semaphore_line, lock_line);

    // At 500 ms or more the mutex is taken from "holder" and the loop goes on.
    ASSERT_EQ(services.dlck.size(), 1u);
    EXPECT_EQ(std::string(services.dlck[0].owner_name), "holder");
    EXPECT_EQ(services.dlck[0].semaphore_line, lock_line);
    EXPECT_EQ(services.dlck[0].mutex_address, uint32_t(reinterpret_cast<uintptr_t>(sem.mutex())));
    ASSERT_NE(got_lock_us, 0u);
    // Counted from the last watchdog pat, a few ms before the stall began.
    EXPECT_GE(got_lock_us - stall_start_us, 490000u);
    EXPECT_LT(got_lock_us - stall_start_us, 700000u);
    EXPECT_GT(loops_after, 100u);

    ASSERT_EQ(services.texts.size(), 1u);
    char address[16];
    snprintf(address, sizeof(address), "%x", unsigned(reinterpret_cast<uintptr_t>(sem.mutex())));
    EXPECT_EQ(services.texts[0],
              "2 CRITICAL Deadlock " + std::to_string(lock_line) + " holder 0x" + address);
    EXPECT_NE(HK::internalerror().errors() & uint32_t(HK_InternalError::error_t::main_loop_stk),
              0u);
    EXPECT_EQ(HK::internalerror().last_error_line(), lock_line);
    // The holder is still asleep: its unlock has not come yet.
    EXPECT_EQ(hk_kernel_stale_unlock_count(), 0u); // counted per run
}

TEST_F(MonitorTest, FormerOwnersLateUnlockIsIgnoredAndCounted)
{
    // A forced release while "late" holds the lock, the main thread takes
    // it, then late's give comes: ignored (the main thread still owns it),
    // counted, and the lock works on.
    struct Late {
        ChibiOS::Semaphore *sem;
        bool took = false;
        bool gave = false;
        void body()
        {
            took = sem->take(0);
            chThdSleepMilliseconds(50);
            gave = sem->give(); // no longer the owner
        }
    };
    ChibiOS::Semaphore lock;
    Late late{&lock};
    bool main_took = false;
    bool main_owner_after = false;
    bool relock_ok = false;
    HK_HostKernel::Options opts;
    HK_HostKernel::run(opts, [&] {
        hal_chibios_late_init();
        thread_t *tp = thread_create_alloc(
            2048, "late", NORMALPRIO + 1, [](void *arg) { static_cast<Late *>(arg)->body(); },
            &late);
        ASSERT_NE(tp, nullptr);
        chThdSleepMilliseconds(10);
        chSysLock();
        chMtxForceReleaseS(lock.mutex());
        chSysUnlock();
        main_took = lock.take_nonblocking();
        chThdSleepMilliseconds(100); // the late give happens meanwhile
        main_owner_after = lock.check_owner();
        lock.give();
        relock_ok = lock.take(5) && lock.give();
    });
    EXPECT_TRUE(late.took);
    EXPECT_TRUE(late.gave);
    EXPECT_TRUE(main_took);
    EXPECT_TRUE(main_owner_after);
    EXPECT_TRUE(relock_ok);
    EXPECT_EQ(hk_kernel_stale_unlock_count(), 1u);
}

TEST_F(MonitorTest, ExpectedDelayHoldsOffTheDeadlockBreak)
{
    // The same stall inside a declared 2 s delay: recorded, not broken;
    // the holder gives the lock after 600 ms and the loop resumes.
    stall_on_lock(600, 2000);
    boot(1500000);
    EXPECT_TRUE(services.dlck.empty());
    EXPECT_TRUE(services.texts.empty());
    ASSERT_NE(got_lock_us, 0u);
    EXPECT_GE(got_lock_us - stall_start_us, 590000u);
    EXPECT_GT(loops_after, 100u);
}

TEST_F(MonitorTest, TimedTakeGivesUpAfterItsTimeout)
{
    struct Case {
        uint32_t hold_ms;
        uint32_t timeout_ms;
        bool taken;
    };
    const Case cases[] = {{50, 10, false}, {5, 20, true}, {0, 1, true}};
    for (const Case &c : cases) {
        ChibiOS::Semaphore lock;
        Holder h;
        h.sem = &lock;
        h.hold_ms = c.hold_ms;
        bool taken = !c.taken;
        uint64_t waited_us = 0;
        HK_HostKernel::Options opts;
        HK_HostKernel::run(opts, [&] {
            hal_chibios_late_init();
            if (c.hold_ms > 0) {
                thread_create_alloc(
                    2048, "h", NORMALPRIO + 1,
                    [](void *arg) { static_cast<Holder *>(arg)->body(); }, &h);
            }
            const uint64_t t0 = HK_HostKernel::now_us();
            taken = lock.take(c.timeout_ms);
            waited_us = HK_HostKernel::now_us() - t0;
            if (taken) {
                lock.give();
            }
            chThdSleepMilliseconds(c.hold_ms + 1);
        });
        EXPECT_EQ(taken, c.taken) << c.hold_ms << " " << c.timeout_ms;
        if (!c.taken) {
            EXPECT_GE(waited_us, uint64_t(c.timeout_ms) * 1000u);
            EXPECT_LE(waited_us, uint64_t(c.timeout_ms) * 1000u + 500u);
        }
    }
}

} // namespace
} // namespace board_test

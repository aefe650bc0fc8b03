// A short demo of the board's thread layout on the kernel stand-in: the
// six service threads at their priorities and the main loop, each with the
// rhythm it has on the board, plus a simulated sensor interrupt. The run
// must be the same every time, and each thread must get its rounds.
#include "tests/platform/kernel/KernelTestSupport.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kernel_test;

namespace {

constexpr uint64_t RUN_US = 300 * 1000;

struct ServiceThread {
    const char *name;
    tprio_t prio;
    uint32_t period_us; // sleep after each round
    uint32_t busy_us;   // virtual CPU time of one round
    uint32_t rounds;    // counted by the thread
};

// Working areas as the board sizes them.
alignas(8) uint8_t wa_monitor[1520];
alignas(8) uint8_t wa_timer[2032];
alignas(8) uint8_t wa_rcout[1008];
alignas(8) uint8_t wa_rcin[1520];
alignas(8) uint8_t wa_io[2544];
alignas(8) uint8_t wa_storage[1520];

ServiceThread g_threads[] = {
    {"monitor", 183, 100000, 20, 0}, {"timer", 181, 1000, 40, 0}, {"rcout", 181, 1000, 15, 0},
    {"rcin", 177, 1000, 10, 0},      {"io", 58, 1000, 100, 0},    {"storage", 59, 1000, 5, 0},
};
uint8_t *const g_areas[] = {wa_monitor, wa_timer, wa_rcout, wa_rcin, wa_io, wa_storage};
const size_t g_area_sizes[] = {sizeof wa_monitor, sizeof wa_timer, sizeof wa_rcout,
                               sizeof wa_rcin,    sizeof wa_io,    sizeof wa_storage};

semaphore_t g_sample; // given by the "IMU" interrupt every 2500 µs
uint32_t g_loops = 0;
uint32_t g_missed_samples = 0;
uint32_t g_samples_given = 0;

void service_body(void *arg)
{
    ServiceThread *t = static_cast<ServiceThread *>(arg);
    chRegSetThreadName(t->name);
    for (;;) {
        HK_HostKernel::consume_us(t->busy_us);
        t->rounds++;
        chThdSleepMicroseconds(t->period_us);
    }
}

void imu_interrupt()
{
    chSysLockFromISR();
    chSemSignalI(&g_sample);
    chSysUnlockFromISR();
    g_samples_given++;
    HK_HostKernel::schedule_event(HK_HostKernel::now_us() + 2500, "imu", imu_interrupt);
}

void demo_main()
{
    for (ServiceThread &t : g_threads) {
        t.rounds = 0;
    }
    g_loops = g_missed_samples = g_samples_given = 0;
    chSemObjectInit(&g_sample, 0);
    chThdSetPriority(180);
    for (size_t i = 0; i < 6; i++) {
        chThdCreateStatic(g_areas[i], g_area_sizes[i], g_threads[i].prio, service_body,
                          &g_threads[i]);
    }
    HK_HostKernel::schedule_event(2500, "imu", imu_interrupt);
    chRegSetThreadName("Trakon");
    for (;;) {
        if (chSemWaitTimeout(&g_sample, 5000) != MSG_OK) {
            g_missed_samples++;
        }
        HK_HostKernel::consume_us(900); // one main-loop iteration
        g_loops++;
        chThdSleep(50);
    }
}

std::string demo_run()
{
    HK_HostKernel::Options opts;
    opts.duration_us = RUN_US;
    opts.trace = HK_HostKernel::TraceMode::MEMORY;
    EXPECT_EQ(HK_HostKernel::run(opts, demo_main), HK_HostKernel::RunResult::DURATION_REACHED);
    return HK_HostKernel::trace_text();
}

} // namespace

TEST(KernelServiceThreadsDemo, RunsTheSameEveryTime)
{
    const std::string first = demo_run();
    const uint32_t timer_rounds = g_threads[1].rounds;
    const std::string second = demo_run();
    EXPECT_EQ(first, second);
    EXPECT_EQ(g_threads[1].rounds, timer_rounds);
    EXPECT_NE(first.find("switch Trakon -> timer"), std::string::npos);
}

TEST(KernelServiceThreadsDemo, EveryThreadGetsItsRounds)
{
    demo_run();
    struct Expect {
        const char *name;
        uint32_t min_rounds;
        uint32_t max_rounds;
    };
    // A 1000 µs sleep after each round gives somewhat under 1 kHz; the
    // low-priority threads lose time to the ones above them.
    const Expect expect[] = {
        {"monitor", 3, 3},   {"timer", 270, 300},
        {"rcout", 270, 300}, {"rcin", 200, 300}, // below the main loop (180)
        {"io", 150, 300},    {"storage", 150, 300},
    };
    for (size_t i = 0; i < 6; i++) {
        EXPECT_STREQ(g_threads[i].name, expect[i].name);
        EXPECT_GE(g_threads[i].rounds, expect[i].min_rounds) << expect[i].name;
        EXPECT_LE(g_threads[i].rounds, expect[i].max_rounds) << expect[i].name;
    }
    EXPECT_EQ(g_samples_given, RUN_US / 2500 - 1);
    EXPECT_GE(g_loops, g_samples_given - 1);
    EXPECT_EQ(g_missed_samples, 0u);
}

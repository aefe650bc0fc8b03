// Speed of the kernel stand-in: how fast virtual time passes for an idle
// multi-threaded program, and what one thread switch costs on this host
// (ns_per_switch), next to a hand-off between two host threads through
// semaphores, which is what a switch cost before kernel threads became
// fibers. Figures are in wall time (UseRealTime).
#include "platform/kernel/HK_Kernel.hpp"
#include "platform/kernel/host/HK_HostKernel.hpp"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

namespace {

constexpr uint64_t IDLE_RUN_US = 10000ull * 1000 * 1000; // 10 000 simulated seconds

alignas(8) uint8_t g_areas[6][1536];
const tprio_t SERVICE_PRIOS[6] = {183, 181, 181, 177, 58, 59};

// The board's six service threads with nothing to do: the monitor wakes
// every 100 ms, the others wait for work that never comes.
void idle_service(void *arg)
{
    const bool monitor = *static_cast<const tprio_t *>(arg) == 183;
    for (;;) {
        if (monitor) {
            chThdSleepMilliseconds(100);
        } else {
            chEvtWaitAny(ALL_EVENTS);
        }
    }
}

void idle_program()
{
    chThdSetPriority(180);
    for (int i = 0; i < 6; i++) {
        chThdCreateStatic(g_areas[i], sizeof g_areas[i], SERVICE_PRIOS[i], idle_service,
                          const_cast<tprio_t *>(&SERVICE_PRIOS[i]));
    }
    for (;;) {
        chThdSleepMilliseconds(1000);
    }
}

void BM_IdleTenThousandSeconds(benchmark::State &state)
{
    for (auto _ : state) {
        HK_HostKernel::Options opts;
        opts.duration_us = IDLE_RUN_US;
        HK_HostKernel::run(opts, idle_program);
    }
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(
        double(IDLE_RUN_US) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleTenThousandSeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

void report_switches(benchmark::State &state, uint64_t switches_per_iteration)
{
    // Wall time over switches, in ns: the inverse of a rate of
    // giga-switches per second.
    state.counters["ns_per_switch"] =
        benchmark::Counter(double(switches_per_iteration) * double(state.iterations()) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Two threads handing a semaphore back and forth: two switches per round.
semaphore_t g_ping;
semaphore_t g_pong;
uint64_t g_rounds_left;
constexpr uint64_t ROUNDS = 20000;

void ping_pong_program()
{
    chSemObjectInit(&g_ping, 0);
    chSemObjectInit(&g_pong, 0);
    chThdCreateStatic(
        g_areas[0], sizeof g_areas[0], NORMALPRIO + 1,
        [](void *) {
            for (;;) {
                chSemWait(&g_ping);
                chSemSignal(&g_pong);
            }
        },
        nullptr);
    while (g_rounds_left-- > 0) {
        chSemSignal(&g_ping);
        chSemWait(&g_pong);
    }
}

void BM_SemaphorePingPong(benchmark::State &state)
{
    for (auto _ : state) {
        g_rounds_left = ROUNDS;
        HK_HostKernel::run(HK_HostKernel::Options{}, ping_pong_program);
    }
    report_switches(state, ROUNDS * 2);
}
BENCHMARK(BM_SemaphorePingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two threads of one priority yielding to each other: one switch per yield,
// nothing else in the kernel call.
void yield_program()
{
    chThdCreateStatic(
        g_areas[0], sizeof g_areas[0], NORMALPRIO,
        [](void *) {
            for (;;) {
                chThdYield();
            }
        },
        nullptr);
    for (uint64_t i = 0; i < ROUNDS; i++) {
        chThdYield();
    }
}

void BM_ThreadSwitch(benchmark::State &state)
{
    for (auto _ : state) {
        HK_HostKernel::run(HK_HostKernel::Options{}, yield_program);
    }
    report_switches(state, ROUNDS * 2);
}
BENCHMARK(BM_ThreadSwitch)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison, what the kernel's switches cost when each kernel thread
// was a host thread: two host threads on one CPU handing a token back and
// forth, each waiting on a semaphore of its own. One switch per hand-off.
struct HostPair {
    sem_t wake[2];
    uint64_t rounds;
};

void *host_side(void *p)
{
    HostPair *pair = static_cast<HostPair *>(p);
    for (uint64_t i = 0; i < pair->rounds; i++) {
        sem_wait(&pair->wake[1]);
        sem_post(&pair->wake[0]);
    }
    return nullptr;
}

void pin_to_cpu(pthread_t t, int cpu)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)pthread_setaffinity_np(t, sizeof one, &one);
}

void BM_HostThreadHandoff(benchmark::State &state)
{
    cpu_set_t saved;
    pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
    const int cpu = sched_getcpu();
    pin_to_cpu(pthread_self(), cpu);
    for (auto _ : state) {
        HostPair pair;
        pair.rounds = ROUNDS;
        sem_init(&pair.wake[0], 0, 0);
        sem_init(&pair.wake[1], 0, 0);
        pthread_t other;
        pthread_create(&other, nullptr, host_side, &pair);
        pin_to_cpu(other, cpu);
        for (uint64_t i = 0; i < ROUNDS; i++) {
            sem_post(&pair.wake[1]);
            sem_wait(&pair.wake[0]);
        }
        pthread_join(other, nullptr);
        sem_destroy(&pair.wake[0]);
        sem_destroy(&pair.wake[1]);
    }
    pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    report_switches(state, ROUNDS * 2);
}
BENCHMARK(BM_HostThreadHandoff)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

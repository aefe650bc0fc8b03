// The board's threads, priorities, callback tables, sleeps and expected
// delays, on the booted board.
#include "platform/stm32/Pal.hpp"
#include "tests/board_port/boot/BoardFixture.hpp"

#include <map>

namespace board_test {
namespace {

using ChibiOS::Scheduler;

// The tests hang their probes on vehicle.on_setup and vehicle.on_loop, which run on the board's
// main thread, then call boot() with the virtual time to run in microseconds. Probes copy what
// they see into locals of the test, which must outlive boot(); the checks follow once the run has
// ended.
class SchedulerTest : public BoardFixture {};

// prio is the priority in force, which a held mutex can raise through inheritance; realprio is the
// thread's own.
struct ThreadSeen {
    tprio_t prio;
    tprio_t realprio;
};

// Walks the registry to its end, because chRegNextThread() drops the reference on the thread it
// leaves and an early exit would keep one. Threads sharing a name collapse into one entry, the
// last one winning, and an unnamed thread goes under the empty string.
std::map<std::string, ThreadSeen> thread_table()
{
    std::map<std::string, ThreadSeen> seen;
    for (thread_t *tp = chRegFirstThread(); tp != nullptr; tp = chRegNextThread(tp)) {
        const char *name = chRegGetThreadNameX(tp);
        seen[name != nullptr ? name : ""] = {tp->prio, tp->realprio};
    }
    return seen;
}

TEST_F(SchedulerTest, ServiceThreadsAndMainPriorities)
{
    std::map<std::string, ThreadSeen> in_setup;
    std::map<std::string, ThreadSeen> in_loop;
    // Two snapshots are needed because the main thread changes both its name and its priority
    // between setup() and the loop.
    vehicle.on_setup = [&] { in_setup = thread_table(); };
    vehicle.on_loop = [&] {
        // Only the first loop takes the snapshot; later ones just sleep so that lower priorities
        // can run.
        if (in_loop.empty()) {
            in_loop = thread_table();
        }
        chThdSleepMilliseconds(1);
    };
    boot(2500000);

    struct Case {
        const char *name;
        tprio_t prio;
    };
    const Case cases[] = {
        {"monitor", 183}, {"timer", 181}, {"rcout", 181},
        {"rcin", 177},    {"io", 58},     {"storage", 59},
    };
    for (const Case &c : cases) {
        // The count is asserted first, since operator[] would quietly add a zero entry for a
        // missing thread.
        ASSERT_EQ(in_loop.count(c.name), 1u) << c.name;
        EXPECT_EQ(in_loop[c.name].prio, c.prio) << c.name;
    }
    // The main thread runs setup() at 10 and the loop at 180, as "Trakon".
    ASSERT_EQ(in_setup.count("main"), 1u);
    EXPECT_EQ(in_setup["main"].prio, 10);
    ASSERT_EQ(in_loop.count("Trakon"), 1u);
    EXPECT_EQ(in_loop["Trakon"].prio, 180);
    EXPECT_TRUE(sched().is_system_initialized());
    EXPECT_GT(vehicle.loops, 10u);
    // Two stack checks ran; no stack is near its end.
    EXPECT_EQ(HK::internalerror().errors(), 0u);
}

TEST_F(SchedulerTest, ServiceThreadsTickAndRemountWhileDisarmed)
{
    struct Case {
        bool armed;
        int remounts;
    };
    const Case cases[] = {{false, 2}, {true, 0}};
    for (const Case &c : cases) {
        // The counters add up over boots, so the second case would otherwise start with the first
        // one's remounts and ticks.
        services = RecordingServices();
        // Arming in setup() settles the state long before the first remount falls due at about 3
        // s.
        vehicle.on_setup = [&] { hal.util->set_soft_armed(c.armed); };
        // Seven seconds hold the remounts at about 3 s and 6 s, hence 2; a third would need about
        // 9 s.
        boot(7000000);
        // SD remount every 3 s of the io thread's run, only while disarmed.
        EXPECT_EQ(services.remounts, c.remounts) << c.armed;
        // RC input and analog ticks about every millisecond.
        EXPECT_GT(services.rcin_ticks, 6500u);
        // One tick per millisecond can give no more than 7000 in 7 s; the lower bound leaves room
        // for the time each round takes.
        EXPECT_LE(services.rcin_ticks, 7000u);
        EXPECT_GT(services.analog_ticks, 6500u);
        EXPECT_LE(services.analog_ticks, 7000u);
    }
}

TEST_F(SchedulerTest, StartUpProgramsEveryPortFromThePinTable)
{
    boot(1000);
    // The low nine bits are the GPIO ports A to I, one bit each. The second register keeps their
    // clocks running in sleep mode.
    EXPECT_EQ(chip.reg_read(stm32::BoardReg::RCC_AHB1ENR) & 0x1FFu, 0x1FFu);
    EXPECT_EQ(chip.reg_read(stm32::BoardReg::RCC_AHB1LPENR) & 0x1FFu, 0x1FFu);
    EXPECT_EQ(chip.reg_read(stm32::BoardReg::RCC_AHB1RSTR) & 0x1FFu, 0u); // reset released
    struct Case {
        uint8_t port;
        stm32::GpioReg reg;
        uint32_t value;
    };
    // MODER, OSPEEDR and PUPDR hold two bits per pin, AFRL and AFRH four, OTYPER one. In port A's
    // MODER, 0x02AAA9AA, bits 9:8 are 01, which makes PA4 an output, while PA5 beside it is 10, an
    // alternate function. OTYPER 0xC0 on port B makes pins 6 and 7 open drain.
    const Case cases[] = {
        {stm32::PORT_A, stm32::GpioReg::MODER, 0x02AAA9AA},
        {stm32::PORT_A, stm32::GpioReg::AFRH, 0x000AA771},
        {stm32::PORT_B, stm32::GpioReg::OTYPER, 0x000000C0},
        {stm32::PORT_B, stm32::GpioReg::AFRL, 0x44200011},
        {stm32::PORT_C, stm32::GpioReg::MODER, 0x46AAAC7F},
        {stm32::PORT_C, stm32::GpioReg::PUPDR, 0x24005040},
        {stm32::PORT_H, stm32::GpioReg::OSPEEDR, 0x0000000A},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stm32::gpio_reg_read(c.port, c.reg), c.value) << int(c.port) << " " << int(c.reg);
    }
    // Chip selects idle high: PB4 ("bmi270") and PA4 ("lps22h").
    EXPECT_EQ(stm32::palReadLatch(stm32::PAL_LINE(stm32::PORT_B, 4)), 1);
    EXPECT_EQ(stm32::palReadLatch(stm32::PAL_LINE(stm32::PORT_A, 4)), 1);
}

TEST_F(SchedulerTest, ThreadCreatePriorityMapping)
{
    struct Case {
        HK_HAL::Scheduler::priority_base base;
        int8_t offset;
        tprio_t prio;
    };
    // The result is the base's priority plus the offset, kept within 2 to 255. IO is 58, so offset
    // 1 gives 59; BOOST is 182, so offset 100 would give 282 and stops at 255; UART with -128
    // would go below zero and stops at 2.
    const Case cases[] = {
        {HK_HAL::Scheduler::PRIORITY_IO, 1, 59},
        {HK_HAL::Scheduler::PRIORITY_BOOST, 100, 255},
        {HK_HAL::Scheduler::PRIORITY_SPARE_12, -5, 2},
        // Any base outside the table gives 58 (15 is the largest value the
        // enum can hold).
        {HK_HAL::Scheduler::priority_base(15), 0, 58},
        {HK_HAL::Scheduler::priority_base(14), 0, 58},
        {HK_HAL::Scheduler::PRIORITY_I2C, 0, 176},
        {HK_HAL::Scheduler::PRIORITY_CAN, 0, 178},
        {HK_HAL::Scheduler::PRIORITY_UART, -128, 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Scheduler::thread_priority(c.base, c.offset), c.prio)
            << "base " << int(c.base) << " offset " << int(c.offset);
    }
    // The working area is the requested stack plus a fixed 496 bytes: 1024 + 496 = 1520, and a
    // request of 0 still gets the 496.
    EXPECT_EQ(Scheduler::thread_wa_size(1024), 1520u);
    EXPECT_EQ(Scheduler::thread_wa_size(0), 496u);

    // A created thread runs its functor at the mapped priority and ends.
    struct Worker {
        tprio_t seen = 0;
        int runs = 0;
        void body()
        {
            seen = chThdGetPriorityX();
            runs++;
        }
    } worker;
    bool created = false;
    // setup() runs at priority 10, so the worker at 59 can preempt the main thread as soon as it
    // exists.
    vehicle.on_setup = [&] {
        created = hal.scheduler->thread_create(FUNCTOR_BIND(&worker, &Worker::body, void), "worker",
                                               1024, HK_HAL::Scheduler::PRIORITY_IO, 1);
    };
    boot(20000);
    EXPECT_TRUE(created);
    // Exactly one run: the thread ends when its functor returns and is not started again.
    EXPECT_EQ(worker.runs, 1);
    EXPECT_EQ(worker.seen, 59);
}

// A repeated registration is recognised by object and method, so nine separate counters are nine
// different callbacks although they share tick().
struct Counter {
    unsigned n = 0;
    void tick() { n++; }
};

TEST_F(SchedulerTest, CallbackTablesHoldEightAndRunEachTick)
{
    struct Case {
        bool timer;
        const char *message;
    };
    const Case cases[] = {
        {true, "Out of timer processes\n"},
        {false, "Out of IO processes\n"},
    };
    for (const Case &c : cases) {
        // The scheduler calls these objects through the bound functors, so they have to live until
        // boot() returns.
        Counter counters[9];
        vehicle.on_setup = [&] {
            // The first eight twice (kept once), then a ninth.
            for (int i = 0; i < 17; i++) {
                // Calls 0 and 1 use counter 0, calls 14 and 15 use counter 7, and call 16 uses
                // counter 8. By call 15 the table is full, yet the message must appear only once,
                // for call 16: a duplicate has to be recognised before the table is judged full.
                Counter &k = counters[i < 16 ? i / 2 : 8];
                const Functor<void> f = FUNCTOR_BIND(&k, &Counter::tick, void);
                if (c.timer) {
                    hal.scheduler->register_timer_process(f);
                } else {
                    hal.scheduler->register_io_process(f);
                }
            }
        };
        boot(100000);
        EXPECT_EQ(console_count(c.message), 1u) << c.message;
        EXPECT_EQ(c.timer ? sched().num_timer_procs() : sched().num_io_procs(), 8u);
        for (int i = 0; i < 8; i++) {
            // 1 ms rounds (a 1000 µs sleep after each) over about 0.1 s.
            EXPECT_GT(counters[i].n, 80u) << c.message << " " << i;
            EXPECT_LE(counters[i].n, 100u) << c.message << " " << i;
        }
        // The refused ninth callback is never run.
        EXPECT_EQ(counters[8].n, 0u);
    }
}

TEST_F(SchedulerTest, SleepLengths)
{
    struct Case {
        uint16_t us;
        uint64_t slept_us;
    };
    // The cases take both ends of the 16-bit argument and the short sleeps: 0 returns at once, 5
    // µs is lengthened to 10, and 65535 may come back 1 µs early.
    const Case cases[] = {{0, 0}, {5, 10}, {10, 10}, {1000, 1000}, {65535, 65534}};
    std::vector<uint64_t> slept;
    uint64_t delay_ms_0 = 1;
    uint64_t delay_ms_3 = 0;
    vehicle.on_setup = [&] {
        for (const Case &c : cases) {
            const uint64_t t0 = HK_HostKernel::now_us();
            hal.scheduler->delay_microseconds(c.us);
            slept.push_back(HK_HostKernel::now_us() - t0);
        }
        uint64_t t0 = HK_HostKernel::now_us();
        hal.scheduler->delay(0);
        delay_ms_0 = HK_HostKernel::now_us() - t0;
        t0 = HK_HostKernel::now_us();
        hal.scheduler->delay(3);
        delay_ms_3 = HK_HostKernel::now_us() - t0;
    };
    // The sleeps add up to about 70 ms, so setup() finishes well inside the 200 ms run.
    boot(200000);
    // Asserted before the loop, which uses one index for both arrays; it also fails if setup()
    // never got to the end.
    ASSERT_EQ(slept.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < slept.size(); i++) {
        // Clock reads cost a little virtual time of their own.
        EXPECT_GE(slept[i], cases[i].slept_us) << cases[i].us;
        EXPECT_LE(slept[i], cases[i].slept_us + 5) << cases[i].us;
    }
    EXPECT_LE(delay_ms_0, 5u);
    EXPECT_GE(delay_ms_3, 3000u);
    EXPECT_LE(delay_ms_3, 3010u);
}

TEST_F(SchedulerTest, ExpectedDelaysNestAndEnd)
{
    struct Seen {
        uint8_t nesting;
        uint32_t length_ms;
        bool in_delay;
    };
    std::vector<Seen> seen;
    Seen from_other_thread{};
    auto snap = [&] {
        seen.push_back({sched().expect_delay_nesting(), sched().expect_delay_length_ms(),
                        sched().in_expected_delay()});
    };
    struct Other {
        Scheduler *s;
        Seen *out;
        void body()
        {
            s->expect_delay_ms(5000);
            *out = {s->expect_delay_nesting(), s->expect_delay_length_ms(), false};
        }
    } other{nullptr, &from_other_thread};
    bool checked = false;
    vehicle.on_loop = [&] {
        chThdSleepMilliseconds(1);
        if (checked) {
            return;
        }
        // on_loop is called again on each pass, so the flag keeps the sequence to a single run and
        // the counts of seen stay fixed.
        checked = true;
        snap(); // 0: none
        hal.scheduler->expect_delay_ms(1000);
        snap(); // 1: 1000 ms, nesting 1
        hal.scheduler->delay(200);
        // The shorter inner delay must not cut the outer one: 1000 - 200 leaves 800 ms, which is
        // more than 100.
        hal.scheduler->expect_delay_ms(100);
        snap(); // 2: raised to the 800 ms left
        // Set before the thread is created, because at BOOST + 10 = 192 it outranks the main loop
        // at 180 and may use the pointer at once.
        other.s = &sched();
        hal.scheduler->thread_create(FUNCTOR_BIND(&other, &Other::body, void), "other", 512,
                                     HK_HAL::Scheduler::PRIORITY_BOOST, 10);
        hal.scheduler->delay(1); // let it run
        hal.scheduler->expect_delay_ms(0);
        snap(); // 3: still declared, nesting 1
        hal.scheduler->expect_delay_ms(0);
        snap(); // 4: ended
        hal.scheduler->expect_delay_ms(0);
        snap(); // 5: an extra end changes nothing
    };
    boot(500000);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].nesting, 0);
    EXPECT_FALSE(seen[0].in_delay);
    EXPECT_EQ(seen[1].nesting, 1);
    EXPECT_EQ(seen[1].length_ms, 1000u);
    EXPECT_TRUE(seen[1].in_delay);
    EXPECT_EQ(seen[2].nesting, 2);
    // At least 200 ms have passed, so no more than 800 can remain; the lower bound allows for one
    // further millisecond.
    EXPECT_GE(seen[2].length_ms, 799u);
    EXPECT_LE(seen[2].length_ms, 800u);
    // A declaration from another thread is ignored.
    EXPECT_EQ(from_other_thread.nesting, 2);
    EXPECT_EQ(seen[3].nesting, 1);
    EXPECT_TRUE(seen[3].in_delay);
    EXPECT_EQ(seen[4].nesting, 0);
    EXPECT_FALSE(seen[4].in_delay);
    // The nesting is an unsigned byte, so a decrement below zero would show as 255 here.
    EXPECT_EQ(seen[5].nesting, 0);
    EXPECT_FALSE(seen[5].in_delay);
}

TEST_F(SchedulerTest, BoostRaisesTheMainThreadUntilBoostEnd)
{
    std::vector<tprio_t> prios;
    std::vector<bool> called;
    bool done = false;
    vehicle.on_loop = [&] {
        if (done) {
            chThdSleepMilliseconds(1);
            return;
        }
        done = true;
        // The boost outlasts the delay itself: the priority read after the return is still 182,
        // and only boost_end() brings back 180.
        hal.scheduler->delay_microseconds_boost(100);
        prios.push_back(chThdGetPriorityX());
        // Asking clears the flag, so the first call gives true and the second false.
        called.push_back(sched().check_called_boost());
        called.push_back(sched().check_called_boost());
        hal.scheduler->boost_end();
        prios.push_back(chThdGetPriorityX());
    };
    boot(20000);
    ASSERT_EQ(prios.size(), 2u);
    EXPECT_EQ(prios[0], 182);
    EXPECT_EQ(prios[1], 180);
    EXPECT_TRUE(called[0]);
    EXPECT_FALSE(called[1]);
}

TEST_F(SchedulerTest, SecondSetSystemInitializedPanicsAndRepeats)
{
    const std::string message = "PANIC: scheduler::set_system_initialized calledmore than once";
    // Start-up has already made the first call before the loop begins, so this one is the second
    // and panics.
    vehicle.on_loop = [&] { hal.scheduler->set_system_initialized(); };
    // The run ends at 1.2 s, between the fourth message and the one due at about 1510 ms.
    boot(1200000);
    // Twice at once, then every 500 ms: 0, 10 ms, 510 ms, 1010 ms.
    EXPECT_EQ(console_count(message), 4u);
    EXPECT_NE(HK::internalerror().errors() & uint32_t(HK_InternalError::error_t::panic), 0u);
}

TEST_F(SchedulerTest, MicrosExtendsTheSixteenBitCounter)
{
    uint32_t first = 0;
    uint32_t last = 0;
    uint64_t last64 = 0;
    vehicle.on_setup = [&] { first = HK_HAL::micros(); };
    vehicle.on_loop = [&] {
        chThdSleepMilliseconds(1);
        // The 32-bit value is read first, so it cannot be ahead of the 64-bit one; the checks
        // allow it to lag by up to 100 µs.
        last = HK_HAL::micros();
        last64 = HK_HAL::micros64();
    };
    boot(3000000);
    // The timer thread reads the clock every millisecond, so 3 s of 16-bit
    // wraps are all counted.
    EXPECT_LT(first, 1000u);
    EXPECT_LE(uint64_t(last) + 10, last64 + 10);
    EXPECT_GE(uint64_t(last) + 100, last64);
    // A missed wrap of the counter would leave the total well short of 2.9 s.
    EXPECT_GT(last, 2900000u);
}

} // namespace
} // namespace board_test

namespace {

class StackLog : public board_test::BoardFixture {};

// One record per call: each thread of the registry in order with its stack
// size and untouched bytes, then the interrupt stack, then over again.
TEST_F(StackLog, CyclesThroughTheThreadsThenTheInterruptStack)
{
    std::vector<std::string> names;
    std::vector<uint32_t> sizes;
    // The names are collected and the records logged in the same setup() call, so both walks see
    // the same threads in the same order.
    vehicle.on_setup = [&] {
        for (thread_t *tp = chRegFirstThread(); tp != nullptr; tp = chRegNextThread(tp)) {
            names.emplace_back(tp->name);
        }
        // Two calls beyond the thread count: one for the interrupt stack and one to show the cycle
        // starting again.
        for (size_t i = 0; i < names.size() + 2; i++) {
            hal.util->log_stack_info();
        }
    };
    boot(200000);
    ASSERT_GE(names.size(), 7U) << "main and the six service threads";
    ASSERT_EQ(services.stak.size(), names.size() + 2);
    for (size_t i = 0; i < names.size(); i++) {
        const ChibiOS::BoardServices::StakRecord &r = services.stak[i];
        EXPECT_EQ(r.index, i);
        // A name of 16 characters or more fills the record without a terminator, so the length is
        // bounded and the expected name is cut to match.
        EXPECT_EQ(std::string(r.name, strnlen(r.name, sizeof(r.name))), names[i].substr(0, 16));
        EXPECT_GT(r.total, 0U) << names[i];
        EXPECT_LE(r.free, r.total) << names[i];
    }
    // The main thread comes first in the registry, so record 0 is its stack.
    EXPECT_EQ(services.stak[0].total, 7168U) << "the main thread's process stack";
    const ChibiOS::BoardServices::StakRecord &isr = services.stak[names.size()];
    // The interrupt stack belongs to no thread, so index and priority carry 255 instead of real
    // values.
    EXPECT_EQ(isr.index, 255U);
    EXPECT_EQ(isr.priority, 255U);
    EXPECT_EQ(isr.total, 1536U);
    EXPECT_EQ(std::string(isr.name, 3), "ISR");
    EXPECT_EQ(services.stak.back().index, 0U) << "starts over after the interrupt stack";
}

} // namespace

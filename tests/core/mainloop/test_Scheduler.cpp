/*
 * Checks the main loop scheduler on simulated time: how task tables merge, which tasks run in a
 * loop, how the loop stretches under load, and what gets reported. Jobs spend time by pushing the
 * fake clock forward, and the scheduler measures with that same clock, so budgets, run counts and
 * statistics come out as exact numbers. The fixture connects the sample source and the parameter
 * store before a test calls init, and a stored loop rate has to be loaded ahead of init because
 * the limit is applied there. The last tests feed the loop statistics directly and capture the
 * binary log record made from them.
 */
#include "core/common/ExpandingString.hpp"
#include "core/mainloop/HK_LogSink.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/core/mainloop/SchedulerFixture.hpp"
#include "tests/core/math/ErrorWatch.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using mainloop_test::ClockSampleSource;
using mainloop_test::CountingSemaphore;
using mainloop_test::ParamStore;

// A task that counts its runs, remembers the order and spends cost_us.
struct Job {
    const char *name;
    uint32_t cost_us = 0;
    uint32_t runs = 0;
    std::vector<std::string> *order = nullptr;
    void run()
    {
        runs++;
        if (order != nullptr) {
            order->push_back(name);
        }
        // Moving the fake clock is what makes a job take time: with cost_us = 500 the scheduler
        // measures a 500 µs run, while with 0 the job uses up none of the loop.
        hal_test::set_time_us(hal_test::now_us() + cost_us);
    }
};

// The functor is bound to the job's address, so the job has to outlive every loop that may run
// this table.
HK_Scheduler::Task task_for(Job &job, float rate_hz, uint16_t budget_us, uint8_t priority)
{
    return {Functor<void>::bind<Job, &Job::run>(&job), job.name, rate_hz, budget_us, priority};
}

// Unless a test loads another rate, the scheduler runs at 50 Hz. The expected numbers below rest
// on that: one loop is 20000 µs, and a 10 Hz task is due every 5th loop.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000);
        mainloop_test::record_texts();
        sched.set_sample_source(&source);
        store.add_group("SCHED_", &sched, HK_Scheduler::var_info, 1);
        store.start();
    }
    void TearDown() override { HK_HAL::StatusTextSink::set(nullptr); }
    void run_loops(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            sched.loop();
        }
    }
    // Declared ahead of the scheduler, which is given its address on construction and is therefore
    // destroyed before it.
    CountingSemaphore sem;
    HK_Scheduler sched{&sem};
    ClockSampleSource source;
    ParamStore store; // after the scheduler: drains while it lives
};

TEST_F(SchedulerTest, RatesOverTenSecondsAtFiftyHertz)
{
    // At 50 Hz, 500 loops make 10 s. The 1 Hz task is due every 50 loops and runs 10 times, the 10
    // Hz task every 5 loops and runs 100 times. Rate 0 means every loop, and 400 Hz is held to one
    // run per loop because a task cannot run more often than the loop does.
    Job one_hz{"one_hz"}, ten_hz{"ten_hz"}, every{"every_loop"}, fast{"fast"}, common{"common"};
    const HK_Scheduler::Task vehicle_tasks[] = {
        task_for(fast, 400, 100, 3),
        task_for(ten_hz, 10, 100, 10),
        task_for(every, 0, 100, 20),
        task_for(one_hz, 1, 100, 30),
    };
    const HK_Scheduler::Task common_tasks[] = {task_for(common, 50, 100, 25)};
    sched.init(vehicle_tasks, 4, common_tasks, 1, 0xFFFFFFFF);
    EXPECT_EQ(sem.held, 1) << "init takes the semaphore for good";
    run_loops(500);
    EXPECT_EQ(one_hz.runs, 10U);
    EXPECT_EQ(ten_hz.runs, 100U);
    EXPECT_EQ(every.runs, 500U);
    EXPECT_EQ(fast.runs, 500U);
    EXPECT_EQ(common.runs, 500U);
    EXPECT_EQ(source.waits, 500U);
    EXPECT_EQ(sem.held, 1) << "released only while waiting for the sample";
    // One take in init, plus one after each of the 500 waits for a sample.
    EXPECT_EQ(sem.takes, 501);
    EXPECT_EQ(sched.extra_loop_us(), 0U);
    EXPECT_EQ(sched.tick_counter32(), 500U);
    EXPECT_EQ(hal.util->persistent_data.scheduler_task, HK_Scheduler::TASK_NONE);
}

TEST_F(SchedulerTest, LoopRateLimitedAtInit)
{
    struct Case {
        int16_t stored_hz;
        uint16_t used_hz;
    };
    // Rates are held to the range 50 to 2000 Hz: 10, 49 and -3 come up to 50, and 5000 comes down
    // to 2000. The period follows the limited rate, so 400 Hz gives 2500 µs.
    const Case cases[] = {{10, 50},     {49, 50},     {50, 50}, {400, 400},
                          {2000, 2000}, {5000, 2000}, {-3, 50}};
    for (const Case &c : cases) {
        // The fixture has already registered its own scheduler under the same prefix, so the store
        // is emptied before this one takes its place.
        store.clear();
        HK_Scheduler s;
        store.add_group("SCHED_", &s, HK_Scheduler::var_info, 1);
        store.start();
        store.load(s._loop_rate_hz, c.stored_hz);
        s.init(nullptr, 0, nullptr, 0, 0);
        EXPECT_EQ(s._loop_rate_hz.get(), c.used_hz) << c.stored_hz;
        EXPECT_EQ(store.stored(s._loop_rate_hz), c.stored_hz) << "the limit is not saved";
        EXPECT_EQ(s.loop_rate_hz(), c.used_hz);
        EXPECT_EQ(s.loop_period_us(), 1000000U / c.used_hz);
        // The store outlives s, so its entries are dropped while s still exists.
        store.clear();
    }
}

TEST_F(SchedulerTest, StoredRateOfTenRunsAtFifty)
{
    Job every{"every"};
    const HK_Scheduler::Task tasks[] = {task_for(every, 0, 10, 0)};
    store.load(sched._loop_rate_hz, 10);
    sched.init(tasks, 1, nullptr, 0, 0);
    // This is read after init because only then does the period reflect the limit: 1000000 / 50 =
    // 20000 µs, not the 100000 µs that a stored 10 Hz would give.
    source.period_us = sched.loop_period_us();
    run_loops(500);
    EXPECT_EQ(source.period_us, 20000U);
    EXPECT_NEAR(sched.perf_info.get_filtered_loop_rate_hz(), 50.0f, 0.01f);
    EXPECT_NEAR(sched.last_loop_time_s(), 0.02f, 1e-6f);
}

TEST_F(SchedulerTest, MergeOrderVehicleFirstOnEqualPriority)
{
    std::vector<std::string> order;
    Job v0{"v0"}, v1{"v1"}, v2{"v2"}, c0{"c0"}, c1{"c1"};
    for (Job *j : {&v0, &v1, &v2, &c0, &c1}) {
        j->order = &order;
    }
    const HK_Scheduler::Task vehicle_tasks[] = {task_for(v0, 0, 10, 2), task_for(v1, 0, 10, 5),
                                                task_for(v2, 0, 10, 9)};
    const HK_Scheduler::Task common_tasks[] = {task_for(c0, 0, 10, 1), task_for(c1, 0, 10, 5)};
    sched.init(vehicle_tasks, 3, common_tasks, 2, 0);
    sched.loop();
    // Priorities run c0 = 1, v0 = 2, v1 = 5, c1 = 5, v2 = 9. The tie at 5 goes to the vehicle
    // table. With rate 0 all five are due in the same loop, so a single loop shows the whole
    // order.
    const std::vector<std::string> expected = {"c0", "v0", "v1", "c1", "v2"};
    EXPECT_EQ(order, expected);
}

TEST_F(SchedulerTest, UnsortedTableRaisesFlowOfControl)
{
    Job a{"a"}, b{"b"};
    // Priority 9 ahead of 4 breaks the rule that each table is sorted by ascending priority.
    const HK_Scheduler::Task tasks[] = {task_for(a, 0, 10, 9), task_for(b, 0, 10, 4)};
    ErrorWatch watch;
    sched.init(tasks, 2, nullptr, 0, 0);
    EXPECT_TRUE(watch.raised_once(HK_InternalError::error_t::flow_of_ctrl));
    sched.loop();
    EXPECT_EQ(a.runs, 1U) << "the table is still used";
    EXPECT_EQ(b.runs, 1U);
}

TEST_F(SchedulerTest, BudgetDecidesWhatRunsAndFastTasksAlwaysRun)
{
    // a 15 ms fast task leaves 5 ms: the 4 ms task fits, the next 4 ms one
    // does not; rates above the loop rate give interval 1
    Job hog{"hog"}, fits{"fits"}, late{"late"}, never{"never"};
    hog.cost_us = 15000;
    fits.cost_us = 4000;
    // Of the 20000 µs, hog takes 15000 and fits 4000. The remaining 1000 µs are less than the 4000
    // µs budget of late, which is skipped although it would cost nothing: the budget decides, not
    // the real run time.
    const HK_Scheduler::Task tasks[] = {
        task_for(hog, 0, 15000, 0), task_for(fits, 1000, 4000, 10), task_for(late, 0, 4000, 11),
        task_for(never, 50, 30000, 12), // a budget beyond the period never runs
    };
    sched.init(tasks, 4, nullptr, 0, 0);
    run_loops(10);
    EXPECT_EQ(hog.runs, 10U);
    EXPECT_EQ(fits.runs, 10U);
    EXPECT_EQ(late.runs, 0U);
    EXPECT_EQ(never.runs, 0U);
}

TEST_F(SchedulerTest, ExtraTimeGrowsWhenTasksStarveAndShrinksWhenTheyKeepUp)
{
    // A 2 ms fast task leaves 18 ms of the 20 ms loop; the 10 Hz task needs
    // 19 ms. It waits, slips from its 10th tick and counts as not achieved
    // from its 20th, when the extra time starts growing by 100 µs a loop.
    Job hog{"hog"}, starved{"starved"};
    hog.cost_us = 2000;
    starved.cost_us = 10;
    const HK_Scheduler::Task tasks[] = {task_for(hog, 0, 2000, 0),
                                        task_for(starved, 10, 19000, 10)};
    // Option bit 0 turns on the per-task statistics, without which the slip count read below would
    // not exist.
    sched._options.set(1);
    sched.init(tasks, 2, nullptr, 0, 0);
    run_loops(19);
    EXPECT_EQ(sched.extra_loop_us(), 0U);
    EXPECT_EQ(sched.perf_info.get_task_info(1)->slip_count, 10U); // ticks 10 to 19
    EXPECT_EQ(starved.runs, 0U);
    sched.loop();
    EXPECT_EQ(sched.extra_loop_us(), 100U);
    run_loops(9);
    EXPECT_EQ(sched.extra_loop_us(), 1000U);
    EXPECT_EQ(starved.runs, 0U);
    // This is loop 30. The extra time was 100 µs after loop 20 and grew by 100 in each of the next
    // nine, so 19000 µs are now free, exactly the budget of the starved task.
    sched.loop(); // 18000 + 1000 µs now cover the budget
    EXPECT_EQ(starved.runs, 1U);

    run_loops(1000);
    const uint32_t before = sched.extra_loop_us();
    // The shrink phase takes off 4 × 50 = 200 µs. With less than that left, the unsigned
    // subtraction in the last check would wrap round.
    ASSERT_GE(before, 200U);
    // once every task keeps up, 50 µs come back after each 51 loops
    Job quick{"quick"};
    const HK_Scheduler::Task easy[] = {task_for(quick, 10, 100, 10)};
    // A second init swaps the task table but keeps the extra time gathered so far, which is why
    // the result is compared with the earlier value and not with 0.
    sched.init(easy, 1, nullptr, 0, 0);
    run_loops(4 * 51);
    EXPECT_EQ(sched.extra_loop_us(), before - 200);
}

TEST_F(SchedulerTest, ExtraTimeIsCapped)
{
    Job never{"never"};
    // At 100 µs a loop, 200 loops can add no more than 20000 µs. Even then the loop offers about
    // 40000 µs, still short of the 60000 µs budget, so the task never runs and the growth stops
    // only at the cap.
    const HK_Scheduler::Task tasks[] = {task_for(never, 50, 60000, 10)};
    sched.init(tasks, 1, nullptr, 0, 0);
    run_loops(200);
    EXPECT_EQ(sched.extra_loop_us(), HK_Scheduler::EXTRA_LOOP_MAX_US);
    EXPECT_EQ(never.runs, 0U);
}

TEST_F(SchedulerTest, TickCounterWrapDoesNotDisturbIntervals)
{
    Job ten_hz{"ten_hz"};
    const HK_Scheduler::Task tasks[] = {task_for(ten_hz, 10, 100, 10)};
    sched.init(tasks, 1, nullptr, 0, 0);
    // This goes past the point where a 16-bit tick count wraps. 65536 is no multiple of 5, so a
    // schedule tied to the raw count would shift there; the expected count is 66036 / 5 = 13207
    // runs.
    run_loops(65536 + 500);
    EXPECT_EQ(ten_hz.runs, (65536U + 500U) / 5U);
    EXPECT_EQ(sched.extra_loop_us(), 0U);
}

TEST_F(SchedulerTest, PerfTextOnlyWithDebug)
{
    const HK_Scheduler::Task *none = nullptr;
    sched.init(none, 0, nullptr, 0, 0);
    run_loops(10);
    sched.update_logging();
    EXPECT_EQ(mainloop_test::count_texts_starting("PERF:"), 0U);

    sched._debug.set(1);
    run_loops(500);
    sched.update_logging();
    ASSERT_EQ(mainloop_test::count_texts_starting("PERF:"), 1U);
    const mainloop_test::SentText &t = mainloop_test::sent_texts().back();
    EXPECT_EQ(t.severity, HK_HAL::StatusTextSink::SEVERITY_INFO);
    // The count is 500 and not 510: the earlier update_logging call dropped its 10 loops even
    // though it sent no text.
    EXPECT_EQ(t.text, "PERF: 0/500 [20000:20000] F=50Hz sd=0 Ex=0");
    // the statistics start over after each report
    EXPECT_EQ(sched.perf_info.get_num_loops(), 0U);
}

TEST_F(SchedulerTest, OverrunLineWithDebugAboveTwo)
{
    Job slow{"slow_task"};
    slow.cost_us = 500;
    const HK_Scheduler::Task tasks[] = {task_for(slow, 0, 100, 10)};
    sched._debug.set(3);
    sched.init(tasks, 1, nullptr, 0, 0);
    sched.loop();
    // The brackets hold the table index and the name, the parentheses the measured time and the
    // budget in µs.
    EXPECT_NE(
        hal_test::drivers().console.text.find("Scheduler overrun task[0-slow_task] (500/100)\n"),
        std::string::npos)
        << hal_test::drivers().console.text;
}

TEST_F(SchedulerTest, TaskReportNeedsOptionBitFirst)
{
    Job a{"update_logging"}, b{"b"};
    a.cost_us = 300;
    b.cost_us = 100;
    const HK_Scheduler::Task tasks[] = {task_for(a, 0, 1000, 10), task_for(b, 0, 1000, 11)};
    sched.init(tasks, 2, nullptr, 0, 0);
    ExpandingString first;
    sched.task_info(first);
    EXPECT_STREQ(first.get_string(), "TasksV2\n");
    EXPECT_EQ(sched._options.get() & 1, 1) << "switched on in memory";
    EXPECT_FALSE(store.saved(sched._options));

    sched.update_logging(); // statistics start here
    run_loops(4);
    ExpandingString report;
    sched.task_info(report);
    // The shares are parts of the time spent in all tasks, not of the loop: four runs give 1200
    // and 400 µs, so 75 % and 25 % of 1600 µs.
    EXPECT_STREQ(report.get_string(),
                 "TasksV2\n"
                 "update_logging   MIN= 300 MAX= 300 AVG= 300 OVR=  0 SLP=  0, TOT=75.0%\n"
                 "b                MIN= 100 MAX= 100 AVG= 100 OVR=  0 SLP=  0, TOT=25.0%\n");

    // Clearing the bit frees nothing by itself; the next update_logging call does that.
    sched._options.set(0);
    sched.update_logging();
    EXPECT_EQ(sched.perf_info.num_task_infos(), 0U) << "freed when the bit is cleared";
}

TEST_F(SchedulerTest, StatisticsStartedAtOnceGiveANamedTasksTime)
{
    Job a{"update_logging"}, b{"update_current_mode"};
    a.cost_us = 300;
    b.cost_us = 7;
    const HK_Scheduler::Task tasks[] = {task_for(a, 0, 1000, 10), task_for(b, 0, 200, 12)};
    sched.init(tasks, 2, nullptr, 0, 0);
    uint32_t us = 0, runs = 0;
    EXPECT_FALSE(sched.task_time("update_current_mode", us, runs)) << "statistics off";
    sched.start_task_statistics();
    run_loops(5);
    ASSERT_TRUE(sched.task_time("update_current_mode", us, runs));
    EXPECT_EQ(runs, 5U);
    // The time is the sum over all runs, 5 × 7 µs, and leaves out the 300 µs that the other task
    // spends in each loop.
    EXPECT_EQ(us, 35U);
    EXPECT_FALSE(sched.task_time("no_such_task", us, runs));
    EXPECT_FALSE(store.saved(sched._options)) << "in memory only";
}

TEST_F(SchedulerTest, TimeAvailableInsideATask)
{
    struct Probe {
        HK_Scheduler *s;
        uint32_t seen = 0;
        void run()
        {
            hal_test::set_time_us(hal_test::now_us() + 30);
            seen = s->time_available_usec();
        }
    } probe{&sched};
    const HK_Scheduler::Task tasks[] = {
        {Functor<void>::bind<Probe, &Probe::run>(&probe), "probe", 0, 100, 10}};
    sched.init(tasks, 1, nullptr, 0, 0);
    sched.loop();
    // Inside a task the figure counts down from the task's own budget, 100 - 30 = 70 µs, and not
    // from what is left of the 20000 µs loop.
    EXPECT_EQ(probe.seen, 70U);
}

TEST(PerfInfo, LoopFigures)
{
    hal_test::reset();
    HK::PerfInfo p;
    p.set_loop_rate(50); // overtime above 24000 µs
    // Only 25000 lies above the 24000 µs limit, which is 1.2 times the period. The mean is 21250
    // and the squared deviations add up to 26750000; divided by 4 that is 6687500, whose root is
    // 2586.
    const uint32_t loops_us[] = {20000, 22000, 18000, 25000};
    for (uint32_t t : loops_us) {
        p.check_loop_time(t);
    }
    EXPECT_EQ(p.get_num_loops(), 4U);
    EXPECT_EQ(p.get_max_time(), 25000U);
    EXPECT_EQ(p.get_min_time(), 18000U);
    EXPECT_EQ(p.get_num_long_running(), 1U);
    EXPECT_EQ(p.get_stddev_time(), 2586U); // population deviation of the four
    ErrorWatch watch;
    p.allocate_task_info(2);
    // With two entries the valid indexes are 0 and 1, so 2 is the first one out of range.
    p.update_task_info(2, 10, false);
    EXPECT_TRUE(watch.raised_once(HK_InternalError::error_t::flow_of_ctrl));
}

class RecordingLog : public HK_LogSink {
public:
    std::vector<std::vector<uint8_t>> blocks;
    uint32_t mask = 0;
    bool should_log(uint32_t m) override { return (mask & m) != 0; }
    void write_critical_block(const void *r, uint16_t size) override
    {
        const uint8_t *b = static_cast<const uint8_t *>(r);
        // The bytes are copied because the caller's record need not live beyond this call.
        blocks.emplace_back(b, b + size);
    }
    void write_error(uint8_t, uint8_t) override {}
    void set_writes_enabled(bool) override {}
};

TEST_F(SchedulerTest, PerformanceRecordWhenLogBitSet)
{
    RecordingLog log;
    HK::set_log_sink(&log);
    // The last argument is the log bit that the sink's mask is tested against before a record is
    // written.
    sched.init(nullptr, 0, nullptr, 0, 8);
    run_loops(50);
    sched.update_logging();
    EXPECT_TRUE(log.blocks.empty()) << "bit 8 not in the log mask";
    log.mask = 8;
    run_loops(50);
    sched.update_logging();
    ASSERT_EQ(log.blocks.size(), 1U);
    ASSERT_EQ(log.blocks[0].size(), 53U);
    HK_PerfRecord rec;
    memcpy(&rec, log.blocks[0].data(), sizeof(rec));
    EXPECT_EQ(rec.msgid, 179);
    // 50 and not 100: the statistics started over at the first update_logging call too, although
    // the mask blocked its record.
    EXPECT_EQ(rec.num_loops, 50U);
    EXPECT_EQ(rec.loop_rate_hz, 50U);
    EXPECT_EQ(rec.max_time_us, 20000U);
    // The sink is global while log is local, so it is unhooked before log goes out of scope.
    HK::set_log_sink(nullptr);
}

} // namespace

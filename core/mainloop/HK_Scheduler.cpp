/*
 * Runs the vehicle's periodic jobs from one loop on the main thread. init takes the semaphore,
 * stores the two priority-sorted tables and sizes the per-task storage, so it comes before loop().
 * Each loop() gives the semaphore up during the sample wait, takes it back, advances the ticks and
 * lets run() start what is due in the remaining time. next_task merges the tables; the merged
 * position indexes _last_run and the perf_info statistics, so the tables must keep their order
 * after init. Time left over feeds load_average, and missed tasks make loop() widen the next
 * budget.
 */
#include "core/mainloop/HK_Scheduler.hpp"

#include <cstring>

#include "core/common/ExpandingString.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/mainloop/HK_LogSink.hpp"
#include "core/mainloop/HK_SampleSource.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "hal/HK_HAL.hpp"

#include <cfloat>
#include <cmath>
#include <new>

#include <cstddef>

namespace {

HK_Scheduler *scheduler_singleton = nullptr;

// Stores the merged task position, or a TASK_ marker, in the persistent data. run() sets it around
// each task call and loop() around the sample wait; without hal.util nothing is recorded.
void set_current_task(int8_t task)
{
    if (hal.util != nullptr) {
        hal.util->persistent_data.scheduler_task = task;
    }
}

} // namespace

// Members described by offset; the class is not standard layout, which
// offsetof supports here for plain data members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_Scheduler::var_info[HK_Scheduler::NUM_PARAMS + 1] = {
    {"DEBUG", offsetof(HK_Scheduler, _debug), {0.0f}, 0, 0, HK_PARAM_INT8},
    {"LOOP_RATE", offsetof(HK_Scheduler, _loop_rate_hz), {50.0f}, 0, 1, HK_PARAM_INT16},
    {"OPTIONS", offsetof(HK_Scheduler, _options), {0.0f}, 0, 2, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_Scheduler::HK_Scheduler(HK_HAL::Semaphore *sem) : _sem(sem)
{
    HK_Param::setup_object_defaults(this, var_info);
    if (scheduler_singleton == nullptr) {
        scheduler_singleton = this;
    }
}

HK_Scheduler::~HK_Scheduler()
{
    delete[] _last_run;
    if (scheduler_singleton == this) {
        scheduler_singleton = nullptr;
    }
}

HK_Scheduler *HK::scheduler()
{
    return scheduler_singleton;
}

void HK_Scheduler::init(const Task *tasks, uint8_t num_tasks, uint32_t log_performance_bit)
{
    const Task *common = nullptr;
    uint8_t num_common = 0;
    // Without a vehicle the common table stays empty and the merge yields the given table alone.
    if (HK::vehicle() != nullptr) {
        HK::vehicle()->get_common_scheduler_tasks(common, num_common);
    }
    init(tasks, num_tasks, common, num_common, log_performance_bit);
}

void HK_Scheduler::init(const Task *tasks, uint8_t num_tasks, const Task *common_tasks,
                        uint8_t num_common_tasks, uint32_t log_performance_bit)
{
    if (_sem != nullptr) {
        _sem->take_blocking(); // held by the main thread from here on
    }
    // The limits come before the division below, which a rate of 0 would break. A parameter of 10
    // becomes 50, one of 5000 becomes 2000.
    if (_loop_rate_hz < static_cast<int16_t>(LOOP_RATE_MIN_HZ)) {
        _loop_rate_hz.set(LOOP_RATE_MIN_HZ);
    } else if (_loop_rate_hz > static_cast<int16_t>(LOOP_RATE_MAX_HZ)) {
        _loop_rate_hz.set(LOOP_RATE_MAX_HZ);
    }
    _vehicle_tasks = tasks;
    _num_vehicle_tasks = num_tasks;
    // The nominal period stands in until loop() has measured a real one.
    _last_loop_time_s = 1.0f / _loop_rate_hz;
    _common_tasks = common_tasks;
    _num_common_tasks = num_common_tasks;

    _num_tasks = static_cast<uint8_t>(num_tasks + num_common_tasks);
    delete[] _last_run;
    _last_run = new (std::nothrow) uint16_t[_num_tasks];
    if (_last_run == nullptr) {
        _num_tasks = 0; // no room: nothing can be tracked, so nothing runs
    }
    _tick_counter = 0;
    _tick_counter32 = 0;

    if (_active_loop_rate_hz == 0) {
        _active_loop_rate_hz = static_cast<uint16_t>(_loop_rate_hz.get());
    }
    perf_info.set_loop_rate(loop_rate_hz());
    perf_info.reset();
    if (task_stats_wanted()) {
        perf_info.allocate_task_info(_num_tasks);
    }
    _log_performance_bit = log_performance_bit;

    check_sorted(_common_tasks, _num_common_tasks);
    check_sorted(_vehicle_tasks, _num_vehicle_tasks);
}

// Equal neighbours pass, and the first descending pair ends the check, so a table raises at most
// one error. next_task compares only the heads of the two tables, which is why each must be sorted
// by itself.
void HK_Scheduler::check_sorted(const Task *tasks, uint8_t num_tasks) const
{
    for (uint8_t i = 1; i < num_tasks; i++) {
        if (tasks[i].priority < tasks[i - 1].priority) {
            HK_INTERNAL_ERROR(flow_of_ctrl);
            return;
        }
    }
}

// One step of a two-way merge; the cursor remembers how far each table is used. Vehicle priorities
// 1, 10 and common 1, 5 come out as vehicle 1, common 1, common 5, vehicle 10. Callers start with
// a fresh cursor and make at most _num_tasks calls, since one more raises the error below.
const HK_Scheduler::Task *HK_Scheduler::next_task(MergeCursor &c) const
{
    const bool vehicle_left = c.vehicle < _num_vehicle_tasks;
    const bool common_left = c.common < _num_common_tasks;
    if (vehicle_left && common_left) {
        // equal priorities: the vehicle's task first
        if (_common_tasks[c.common].priority < _vehicle_tasks[c.vehicle].priority) {
            return &_common_tasks[c.common++];
        }
        return &_vehicle_tasks[c.vehicle++];
    }
    if (vehicle_left) {
        return &_vehicle_tasks[c.vehicle++];
    }
    if (common_left) {
        return &_common_tasks[c.common++];
    }
    HK_INTERNAL_ERROR(flow_of_ctrl);
    return nullptr;
}

void HK_Scheduler::tick()
{
    _tick_counter++;
    _tick_counter32++;
}

// Makes one pass over the merged tables. A task that is not due, or whose budget does not fit,
// keeps its old _last_run, so its age goes on growing and it is considered again on the next tick.
void HK_Scheduler::run(uint32_t time_available_us)
{
    uint32_t now_us = HK_HAL::micros();
    MergeCursor cursor;
    for (uint8_t i = 0; i < _num_tasks; i++) {
        const Task *task = next_task(cursor);
        if (task == nullptr) {
            return;
        }
        // Fast tasks skip the rate and budget checks and run even when no time is left, yet what
        // they use is still taken from the time for the tasks after them.
        if (task->priority <= MAX_FAST_PRIORITY) {
            _task_time_allowed_us = loop_period_us();
        } else {
            // The 16-bit difference stays right across a counter wrap: tick 3 with a last run at
            // 65533 gives 6.
            const uint16_t dt = static_cast<uint16_t>(_tick_counter - _last_run[i]);
            uint32_t interval_ticks = 1;
            if (fabsf(task->rate_hz) >= FLT_EPSILON) {
                // Loop ticks between two runs, rounded down: 400 Hz over 50 Hz gives 8. A task
                // rate above the loop rate gives 1, the same as rate 0.
                const float quotient = _loop_rate_hz / task->rate_hz;
                interval_ticks = quotient < 1.0f ? 1U : static_cast<uint32_t>(quotient);
            }
            if (dt < interval_ticks) {
                continue;
            }
            _task_time_allowed_us = task->max_time_micros;
            // Judged before the budget check, so a task that is held back for lack of time still
            // counts as late. With an interval of 8 it counts as slipped from 16 ticks and, at the
            // slowdown factor of 4, as not achieved from 32, which makes loop() extend the budget.
            if (dt >= interval_ticks * 2U) {
                perf_info.task_slipped(i);
            }
            if (dt >= interval_ticks * _max_task_slowdown) {
                _task_not_achieved++;
            }
            // Moves on instead of ending the pass, because a later task with a smaller budget may
            // still fit.
            if (_task_time_allowed_us > time_available_us) {
                continue;
            }
        }

        // The end time of the previous task serves as this start, which saves a clock read; the
        // time spent passing over tasks in between is charged to this one.
        _task_time_started_us = now_us;
        set_current_task(static_cast<int8_t>(i));
        task->function();
        set_current_task(TASK_NONE);
        _last_run[i] = _tick_counter;

        now_us = HK_HAL::micros();
        const uint32_t time_taken_us = now_us - _task_time_started_us;
        const bool overrun = time_taken_us > _task_time_allowed_us;
        if (overrun && _debug > 2) {
            if (hal.console != nullptr) {
                hal.console->printf("Scheduler overrun task[%u-%s] (%u/%u)\n", unsigned(i),
                                    task->name, unsigned(time_taken_us),
                                    unsigned(_task_time_allowed_us));
            }
        }
        // The statistics take 16 bits, so a run of 70000 µs is recorded as 65535. The overrun flag
        // comes from the full value.
        perf_info.update_task_info(
            i, static_cast<uint16_t>(time_taken_us > 0xFFFFU ? 0xFFFFU : time_taken_us), overrun);
        // Stops at 0, because an unsigned wrap after a long task would look like a huge budget.
        time_available_us =
            time_available_us > time_taken_us ? time_available_us - time_taken_us : 0;
    }

    _spare_micros += time_available_us;
    _spare_ticks++;
    // Halving both the sum and the count keeps their quotient but lets old loops fade: 320000 µs
    // over 32 loops becomes 160000 over 16, still 10000 each.
    if (_spare_ticks == 32) {
        _spare_ticks /= 2;
        _spare_micros /= 2;
    }
}

// Valid inside a task, as both fields describe the one started last. The unsigned difference
// survives a wrap of the microsecond counter.
uint32_t HK_Scheduler::time_available_usec() const
{
    const uint32_t dt_us = HK_HAL::micros() - _task_time_started_us;
    return dt_us >= _task_time_allowed_us ? 0 : _task_time_allowed_us - dt_us;
}

uint16_t HK_Scheduler::loop_rate_hz()
{
    // The rate is latched at its first nonzero read; a later change of the parameter does not
    // alter the loop period.
    if (_active_loop_rate_hz == 0) {
        _active_loop_rate_hz = static_cast<uint16_t>(_loop_rate_hz.get());
    }
    return _active_loop_rate_hz;
}

uint16_t HK_Scheduler::loop_period_us()
{
    if (_loop_period_us == 0) {
        const uint16_t rate = loop_rate_hz();
        // A rate of 0 falls back to 50 Hz to avoid dividing by zero. The result fits 16 bits: 50
        // Hz gives 20000 µs, 400 Hz gives 2500.
        _loop_period_us = static_cast<uint16_t>(1000000U / (rate == 0 ? LOOP_RATE_MIN_HZ : rate));
    }
    return _loop_period_us;
}

float HK_Scheduler::loop_period_s()
{
    if (_loop_period_s <= 0.0f) {
        _loop_period_s = 1.0e-6f * loop_period_us();
    }
    return _loop_period_s;
}

void HK_Scheduler::loop()
{
    // The marker is set before the semaphore is released and cleared only once it is held again,
    // so it covers both the sample wait and any wait for another thread to give the semaphore
    // back.
    set_current_task(TASK_WAITING_FOR_SAMPLE);
    if (_sem != nullptr) {
        _sem->give();
    }
    if (_sample_source != nullptr) {
        _sample_source->wait_for_sample();
    }
    if (_sem != nullptr) {
        _sem->take_blocking();
    }
    set_current_task(TASK_NONE);

    // Read after the semaphore is back, so time lost to another thread counts towards the loop
    // that just ended.
    const uint32_t sample_time_us = HK_HAL::micros();
    // A start time of 0 means no loop has run yet; there is nothing to measure against, so the
    // nominal period is used.
    if (_loop_timer_start_us == 0) {
        _loop_timer_start_us = sample_time_us;
        _last_loop_time_s = loop_period_s();
    } else {
        _last_loop_time_s = (sample_time_us - _loop_timer_start_us) * 1.0e-6f;
    }

    tick();

    const uint32_t loop_us = loop_period_us();
    const uint32_t elapsed_us = HK_HAL::micros() - sample_time_us;
    const uint32_t time_available_us = elapsed_us < loop_us ? loop_us - elapsed_us : 0;
    run(time_available_us + _extra_loop_us);

    // Grow the allowance while tasks fall behind, give it back slowly.
    if (_task_not_achieved > 0) {
        // One late task or several in a loop add the same 100 µs, and any miss restarts the count
        // of good loops.
        _extra_loop_us += 100;
        if (_extra_loop_us > EXTRA_LOOP_MAX_US) {
            _extra_loop_us = EXTRA_LOOP_MAX_US;
        }
        _task_not_achieved = 0;
        _task_all_achieved = 0;
    } else if (_extra_loop_us > 0) {
        // Each 50 µs step back needs 51 loops without a miss, so a full allowance of 5000 µs takes
        // 100 steps, or 5100 loops, to disappear.
        if (++_task_all_achieved > 50) {
            _extra_loop_us = _extra_loop_us > 50 ? _extra_loop_us - 50 : 0;
            _task_all_achieved = 0;
        }
    }

    // The old start time is still needed here, so it moves forward only afterwards. On the first
    // loop the difference is 0.
    perf_info.check_loop_time(sample_time_us - _loop_timer_start_us);
    _loop_timer_start_us = sample_time_us;
}

float HK_Scheduler::load_average() const
{
    // A loop that misses its rate counts as fully loaded whatever the spare time says; at 400 Hz
    // this applies below 380 Hz.
    if (perf_info.get_filtered_loop_rate_hz() < 0.95f * _active_loop_rate_hz) {
        return 1.0f;
    }
    if (_spare_ticks == 0) {
        return 0.0f;
    }
    const uint32_t period_us = _active_loop_rate_hz == 0 ? 0 : 1000000U / _active_loop_rate_hz;
    const uint32_t spare_us = _spare_micros / _spare_ticks;
    if (period_us == 0 || spare_us > period_us) {
        return 1.0f; // unsigned difference would wrap: fully loaded
    }
    // With a period of 2500 µs and a mean spare time of 1000 µs the load is 0.6.
    const float used = static_cast<float>(period_us - spare_us) / static_cast<float>(period_us);
    return used < 0.0f ? 0.0f : (used > 1.0f ? 1.0f : used);
}

void HK_Scheduler::update_logging()
{
    if (_debug != 0) {
        perf_info.update_logging();
    }
    if (_log_performance_bit != 0xFFFFFFFFU && HK::log_sink() != nullptr &&
        HK::log_sink()->should_log(_log_performance_bit)) {
        Log_Write_Performance();
    }
    // Both reports above read the figures of the interval, so the reset must follow them. The
    // storage then follows the option bit, which lets the statistics be switched on or off while
    // running.
    perf_info.set_loop_rate(loop_rate_hz());
    perf_info.reset();
    if (task_stats_wanted() && perf_info.num_task_infos() == 0) {
        perf_info.allocate_task_info(_num_tasks);
    } else if (!task_stats_wanted() && perf_info.num_task_infos() != 0) {
        perf_info.free_task_info();
    }
}

void HK_Scheduler::Log_Write_Performance()
{
    if (HK::log_sink() == nullptr) {
        return;
    }
    const HK_HAL::Util::PersistentData &pd = hal.util->persistent_data;
    HK_PerfRecord pkt{};
    pkt.head1 = HK_LogSink::HEAD_BYTE1;
    pkt.head2 = HK_LogSink::HEAD_BYTE2;
    pkt.msgid = HK_LogSink::LOG_PERFORMANCE_MSG;
    pkt.time_us = HK_HAL::micros64();
    pkt.loop_rate_hz = static_cast<uint16_t>(lroundf(perf_info.get_filtered_loop_rate_hz()));
    pkt.num_long_running = perf_info.get_num_long_running();
    pkt.num_loops = perf_info.get_num_loops();
    pkt.max_time_us = perf_info.get_max_time();
    pkt.mem_avail_bytes = hal.util->available_memory();
    pkt.load_permille = static_cast<uint16_t>(load_average() * 1000.0f);
    pkt.internal_error_last_line = HK::internalerror().last_error_line();
    pkt.internal_errors = HK::internalerror().errors();
    pkt.internal_error_count = HK::internalerror().count();
    pkt.spi_count = pd.spi_count;
    pkt.i2c_count = pd.i2c_count;
    pkt.i2c_isr_count = pd.i2c_isr_count;
    pkt.extra_loop_us = _extra_loop_us;
    HK::log_sink()->write_critical_block(&pkt, sizeof(pkt));
}

void HK_Scheduler::start_task_statistics()
{
    _options.set(static_cast<int8_t>(_options | OPTION_TASK_STATS));
    if (perf_info.num_task_infos() == 0) {
        perf_info.allocate_task_info(_num_tasks);
    }
}

bool HK_Scheduler::task_time(const char *name, uint32_t &elapsed_us, uint32_t &runs) const
{
    if (!task_stats_wanted() || perf_info.num_task_infos() == 0) {
        return false;
    }
    MergeCursor cursor;
    for (uint8_t i = 0; i < _num_tasks; i++) {
        const Task *task = next_task(cursor);
        if (task == nullptr) {
            return false;
        }
        const HK::PerfInfo::TaskInfo *ti = perf_info.get_task_info(i);
        // The first match in merged order wins when names repeat. The outputs are written only on
        // a match.
        if (ti != nullptr && strcmp(task->name, name) == 0) {
            elapsed_us = ti->elapsed_time_us;
            runs = ti->tick_count;
            return true;
        }
    }
    return false;
}

void HK_Scheduler::task_info(ExpandingString &str)
{
    str.printf("TasksV2\n");
    if (!task_stats_wanted()) {
        // Statistics start at the next update_logging.
        _options.set(static_cast<int8_t>(_options | OPTION_TASK_STATS));
        return;
    }
    if (perf_info.num_task_infos() == 0) {
        return;
    }
    // Starting at 1 keeps the total nonzero even when no task has run yet.
    uint32_t total_us = 1;
    for (uint8_t i = 0; i < perf_info.num_task_infos(); i++) {
        const HK::PerfInfo::TaskInfo *ti = perf_info.get_task_info(i);
        if (ti->tick_count != 0) {
            total_us += ti->elapsed_time_us;
        }
    }
    MergeCursor cursor;
    for (uint8_t i = 0; i < _num_tasks; i++) {
        const Task *task = next_task(cursor);
        if (task == nullptr) {
            return;
        }
        const HK::PerfInfo::TaskInfo *ti = perf_info.get_task_info(i);
        if (ti != nullptr) {
            ti->print(task->name, total_us, str);
        }
    }
}

#pragma once
// HK_Scheduler: runs every periodic job of the vehicle on the main thread.
//
// Each main-loop iteration waits for the next inertial sample (the sample
// source), then walks two task tables, the vehicle's own and the vehicle
// base's common table, merged by priority. Tasks of priority 0 to 3 run in
// every loop; the others run at their rate while their time budget still
// fits in what is left of the loop period. The scheduler measures tasks and
// loops (perf_info), grows the loop's allowance by 100 µs (up to 5 ms) when
// tasks keep missing their rate and gives it back 50 µs at a time when all
// keep up, reports "PERF" texts and PM records, and serves the "TasksV2"
// per-task report.
//
// The main thread holds the scheduler semaphore except while it waits for
// the sample, so any thread that takes it runs between two iterations.
//
// Context: main thread, except task_info() (any thread; reads only).

#include "core/param/HK_ParamT.hpp"
#include "core/mainloop/PerfInfo.hpp"
#include "hal/Functor.hpp"
#include "hal/HK_HAL_Namespace.hpp"

#include <cstdint>

class ExpandingString;
class HK_SampleSource;

class HK_Scheduler {
public:
    FUNCTOR_TYPEDEF(task_fn_t, void);

    // One task table entry; tables are constant arrays sorted by ascending
    // priority.
    struct Task {
        task_fn_t function;
        const char *name;         // shown in reports and overrun messages
        float rate_hz;            // 0: every loop
        uint16_t max_time_micros; // budget: started only when this much is left
        uint8_t priority;         // 0 most urgent; 0..3 run in every loop
    };

    static constexpr uint16_t LOOP_RATE_MIN_HZ = 50;
    static constexpr uint16_t LOOP_RATE_MAX_HZ = 2000;
    static constexpr uint32_t EXTRA_LOOP_MAX_US = 5000;
    static constexpr uint8_t MAX_FAST_PRIORITY = 3;
    // Values of the persistent current-task byte outside a task.
    static constexpr int8_t TASK_WAITING_FOR_SAMPLE = static_cast<int8_t>(253);
    static constexpr int8_t TASK_NONE = static_cast<int8_t>(255);
    static constexpr uint32_t OPTION_TASK_STATS = 1U << 0;

    // Parameters (group "SCHED_").
    HK_Int8 _debug;         // SCHED_DEBUG: >0 "PERF" texts, >2 overrun lines
    HK_Int16 _loop_rate_hz; // SCHED_LOOP_RATE, Hz, limited to 50..2000 at init
    HK_Int8 _options;       // SCHED_OPTIONS: bit 0 per-task statistics
    // Group table; defaults are applied at construction.
    static const HK_Param::GroupInfo var_info[];
    static constexpr uint8_t NUM_PARAMS = 3;

    // sem: the scheduler semaphore (borrowed; the board's recursive mutex),
    // or null for a scheduler that locks nothing. The first instance
    // becomes the singleton.
    explicit HK_Scheduler(HK_HAL::Semaphore *sem = nullptr);
    ~HK_Scheduler();
    HK_Scheduler(const HK_Scheduler &) = delete;
    HK_Scheduler &operator=(const HK_Scheduler &) = delete;

    // Takes the semaphore for good, limits SCHED_LOOP_RATE, stores the
    // vehicle's table and asks the vehicle base for the common one. Once,
    // from the vehicle's setup(), after the parameters are loaded. Unsorted
    // tables raise flow_of_ctrl and are used as they are.
    void init(const Task *tasks, uint8_t num_tasks, uint32_t log_performance_bit);
    // The same with an explicit common table (a scheduler without a vehicle).
    void init(const Task *tasks, uint8_t num_tasks, const Task *common_tasks,
              uint8_t num_common_tasks, uint32_t log_performance_bit);

    // Where loop() waits for the next sample (borrowed). Must be set before
    // the first loop(); a loop without one does not wait.
    void set_sample_source(HK_SampleSource *source) { _sample_source = source; }
    HK_SampleSource *sample_source() const { return _sample_source; }

    // One main-loop iteration.
    void loop();
    // Runs the due tasks within time_available_us.
    void run(uint32_t time_available_us);
    // Advances both tick counters.
    void tick();
    // µs left of the running task's allowance (0 when used up). Main thread,
    // inside a task.
    uint32_t time_available_usec() const;
    // Fraction 0..1 of the loop period used by tasks.
    float load_average() const;
    // The 0.1 Hz task: PERF text, PM record, statistics reset.
    void update_logging();
    // Writes one PM record through the logger.
    void Log_Write_Performance();
    // Appends the "TasksV2" report; the first call with per-task statistics
    // off switches them on (in memory) and returns only the header.
    void task_info(ExpandingString &str);
    // Switches the per-task statistics on now (SCHED_OPTIONS bit 0 in
    // memory), not at the next update_logging: for a board that reports
    // what its tasks cost soon after start-up.
    void start_task_statistics();
    // The run time (µs) and the runs of the task called name since the
    // statistics started; false while they are off or without that task.
    bool task_time(const char *name, uint32_t &elapsed_us, uint32_t &runs) const;

    uint16_t loop_rate_hz();
    uint16_t loop_period_us();
    float loop_period_s();
    float last_loop_time_s() const { return _last_loop_time_s; }
    uint32_t extra_loop_us() const { return _extra_loop_us; }
    uint16_t tick_counter() const { return _tick_counter; }
    uint32_t tick_counter32() const { return _tick_counter32; }
    uint8_t num_tasks() const { return _num_tasks; }
    HK_HAL::Semaphore *semaphore() const { return _sem; }

    HK::PerfInfo perf_info;

private:
    // The task at merged position i, or null (flow_of_ctrl) when both tables
    // end first. Cursors advance through both tables.
    struct MergeCursor {
        uint8_t vehicle = 0;
        uint8_t common = 0;
    };
    const Task *next_task(MergeCursor &cursor) const;
    void check_sorted(const Task *tasks, uint8_t num_tasks) const;
    bool task_stats_wanted() const { return (_options & OPTION_TASK_STATS) != 0; }

    HK_HAL::Semaphore *_sem;
    HK_SampleSource *_sample_source = nullptr;
    const Task *_vehicle_tasks = nullptr;
    uint8_t _num_vehicle_tasks = 0;
    const Task *_common_tasks = nullptr;
    uint8_t _num_common_tasks = 0;
    uint8_t _num_tasks = 0;
    uint16_t *_last_run = nullptr;
    uint16_t _tick_counter = 0;
    uint32_t _tick_counter32 = 0;
    uint32_t _task_time_allowed_us = 0;
    uint32_t _task_time_started_us = 0;
    uint32_t _spare_micros = 0;
    uint8_t _spare_ticks = 0;
    uint32_t _loop_timer_start_us = 0;
    float _last_loop_time_s = 0.0f;
    uint16_t _loop_period_us = 0;
    float _loop_period_s = 0.0f;
    uint16_t _active_loop_rate_hz = 0;
    uint32_t _log_performance_bit = 0xFFFFFFFFU;
    uint8_t _max_task_slowdown = 4;
    uint32_t _task_not_achieved = 0;
    uint32_t _task_all_achieved = 0;
    uint32_t _extra_loop_us = 0;
};

namespace HK {
HK_Scheduler *scheduler();
} // namespace HK

#pragma once
// HK::PerfInfo: main-loop statistics kept by the scheduler: loop count,
// longest and shortest loop, mean and spread, loops over 1.2 periods, a
// filtered loop rate, and (while SCHED_OPTIONS bit 0 is set) per-task run
// times, slips and overruns. The 0.1 Hz logging task reports and resets it
// every 10 s.
//
// Context: main thread; the per-task report may be read from another
// thread (it only reads).

#include <cstdint>

class ExpandingString;

namespace HK {

class PerfInfo {
public:
    // One task's figures, in merged task order.
    struct TaskInfo {
        uint16_t min_time_us; // 0: not run yet
        uint16_t max_time_us;
        uint32_t elapsed_time_us;
        uint32_t tick_count;
        uint16_t slip_count;
        uint16_t overrun_count;

        void update(uint16_t task_time_us, bool overrun);
        // Appends the task's report line; total_time_us is the run time of
        // all tasks (at least 1).
        void print(const char *task_name, uint32_t total_time_us, ExpandingString &str) const;
    };

    PerfInfo() = default;
    ~PerfInfo() { free_task_info(); }
    PerfInfo(const PerfInfo &) = delete;
    PerfInfo &operator=(const PerfInfo &) = delete;

    // Clears the loop figures (not the per-task ones).
    void reset();
    // Sets the rate the loops are judged against; a new rate also restarts
    // the filtered loop time at 1/rate.
    void set_loop_rate(uint16_t rate_hz);
    // Per-task figures for n tasks, zeroed; on allocation failure the
    // console gets "Unable to allocate scheduler TaskInfo\n" and there are
    // none.
    void allocate_task_info(uint8_t num_tasks);
    void free_task_info();
    // Records one run of task index; flow_of_ctrl for an index out of range.
    void update_task_info(uint8_t task_index, uint16_t task_time_us, bool overrun);
    // Records one slip (a task that waited two intervals or more).
    void task_slipped(uint8_t task_index);
    // Records one loop of loop_time_us.
    void check_loop_time(uint32_t loop_time_us);

    uint16_t get_num_loops() const { return _loop_count; }
    uint32_t get_max_time() const { return _max_time_us; }
    uint32_t get_min_time() const { return _min_time_us; }
    uint16_t get_num_long_running() const { return _long_running; }
    uint32_t get_stddev_time() const;
    float get_filtered_loop_rate_hz() const;
    uint16_t get_loop_rate_hz() const { return _loop_rate_hz; }
    // Sends the "PERF: ..." text (severity info).
    void update_logging() const;

    const TaskInfo *get_task_info(uint8_t task_index) const;
    uint8_t num_task_infos() const { return _num_tasks; }

private:
    uint16_t _loop_rate_hz = 0;
    uint16_t _overtime_threshold_us = 0;
    uint16_t _loop_count = 0;
    uint32_t _max_time_us = 0;
    uint32_t _min_time_us = 0;
    uint64_t _sigma_time_us = 0;
    uint64_t _sigmasquared_time_us = 0;
    uint16_t _long_running = 0;
    uint32_t _last_check_time_us = 0;
    float _filtered_loop_time_s = 0.0f;
    TaskInfo *_task_info = nullptr;
    uint8_t _num_tasks = 0;
};

} // namespace HK

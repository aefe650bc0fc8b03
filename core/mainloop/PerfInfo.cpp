/*
 * Collects timing figures for the main loop and, once a task array is allocated, for each task.
 * Loop samples come in through check_loop_time(), which adds to running sums and extremes, so mean
 * and spread are worked out on demand without storing samples. Set the loop rate before feeding
 * samples, since the overtime threshold and the starting filtered period come from it. The
 * per-task array is optional: without it the task recorders do nothing and get_task_info() returns
 * null.
 */
#include "core/mainloop/PerfInfo.hpp"

#include "core/common/ExpandingString.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "core/mainloop/HK_Scheduler.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"

#include <cmath>
#include <new>

namespace HK {

namespace {
template <typename T> T at_most(T v, T limit)
{
    return v > limit ? limit : v;
}
} // namespace

void PerfInfo::TaskInfo::update(uint16_t task_time_us, bool overrun)
{
    if (task_time_us > max_time_us) {
        max_time_us = task_time_us;
    }
    // A minimum of 0 stands for no sample yet, so the first run replaces it whatever its length.
    if (min_time_us == 0 || task_time_us < min_time_us) {
        min_time_us = task_time_us;
    }
    elapsed_time_us += task_time_us;
    tick_count++;
    if (overrun) {
        overrun_count++;
    }
}

// A task with no runs prints zero average and share, which also avoids dividing by its zero tick
// count. Figures are capped so that the columns stay aligned: an average of 12000 µs prints as
// 9999.
void PerfInfo::TaskInfo::print(const char *task_name, uint32_t total_time_us,
                               ExpandingString &str) const
{
    const uint32_t avg_us = tick_count == 0 ? 0 : elapsed_time_us / tick_count;
    const float share_pct = tick_count == 0 ? 0.0f
                                            : static_cast<float>(elapsed_time_us) * 100.0f /
                                                  static_cast<float>(total_time_us);
    str.printf("%-16.16s MIN=%4u MAX=%4u AVG=%4u OVR=%3u SLP=%3u, TOT=%4.1f%%\n", task_name,
               unsigned(at_most<uint32_t>(min_time_us, 9999)),
               unsigned(at_most<uint32_t>(max_time_us, 9999)),
               unsigned(at_most<uint32_t>(avg_us, 9999)),
               unsigned(at_most<uint32_t>(overrun_count, 999)),
               unsigned(at_most<uint32_t>(slip_count, 999)), static_cast<double>(share_pct));
}

// The filtered loop time and the last check time are kept, so the reported rate carries on
// smoothly across report periods.
void PerfInfo::reset()
{
    _loop_count = 0;
    _max_time_us = 0;
    _min_time_us = 0;
    _long_running = 0;
    _sigma_time_us = 0;
    _sigmasquared_time_us = 0;
}

void PerfInfo::set_loop_rate(uint16_t rate_hz)
{
    if (rate_hz == 0) {
        return; // no period to judge against
    }
    // At 400 Hz the period is 2500 µs and the threshold 3000 µs.
    _overtime_threshold_us = static_cast<uint16_t>(static_cast<float>(1000000U / rate_hz) * 1.2f);
    if (rate_hz != _loop_rate_hz) {
        _loop_rate_hz = rate_hz;
        _filtered_loop_time_s = 1.0f / rate_hz;
    }
}

void PerfInfo::allocate_task_info(uint8_t num_tasks)
{
    // Frees the old array first, so a repeated call can change the task count without leaking;
    // pointers from get_task_info() are invalid afterwards.
    free_task_info();
    _task_info = new (std::nothrow) TaskInfo[num_tasks];
    if (_task_info == nullptr) {
        if (hal.console != nullptr) {
            hal.console->printf("Unable to allocate scheduler TaskInfo\n");
        }
        _num_tasks = 0;
        return;
    }
    _num_tasks = num_tasks;
}

void PerfInfo::free_task_info()
{
    delete[] _task_info;
    _task_info = nullptr;
    _num_tasks = 0;
}

void PerfInfo::update_task_info(uint8_t task_index, uint16_t task_time_us, bool overrun)
{
    if (_task_info == nullptr) {
        return;
    }
    if (task_index >= _num_tasks) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return;
    }
    _task_info[task_index].update(task_time_us, overrun);
}

void PerfInfo::task_slipped(uint8_t task_index)
{
    if (_task_info != nullptr && task_index < _num_tasks) {
        _task_info[task_index].slip_count++;
    }
}

const PerfInfo::TaskInfo *PerfInfo::get_task_info(uint8_t task_index) const
{
    return (_task_info != nullptr && task_index < _num_tasks) ? &_task_info[task_index] : nullptr;
}

void PerfInfo::check_loop_time(uint32_t loop_time_us)
{
    _loop_count++;
    if (loop_time_us > _max_time_us) {
        _max_time_us = loop_time_us;
    }
    if (_min_time_us == 0 || loop_time_us < _min_time_us) {
        _min_time_us = loop_time_us;
    }
    if (loop_time_us > _overtime_threshold_us) {
        _long_running++;
    }
    _sigma_time_us += loop_time_us;
    _sigmasquared_time_us += static_cast<uint64_t>(loop_time_us) * loop_time_us;

    // The interval between calls, not loop_time_us, drives the rate filter. Unsigned subtraction
    // keeps it right when the microsecond counter wraps.
    const uint32_t now_us = HK_HAL::micros();
    const uint32_t interval_us = now_us - _last_check_time_us;
    _last_check_time_us = now_us;
    // Long gaps, such as a blocking operation, are left out of the filter; at 400 Hz the limit is
    // 13000 µs. One accepted 5000 µs interval moves a filtered 2500 µs to 2525 µs.
    if (interval_us < static_cast<uint32_t>(_overtime_threshold_us) + 10000U) {
        _filtered_loop_time_s = 0.99f * _filtered_loop_time_s + 0.01f * interval_us * 1.0e-6f;
    }
}

uint32_t PerfInfo::get_stddev_time() const
{
    if (_loop_count == 0) {
        return 0;
    }
    // Loops of 2000 and 3000 µs give a sum of 5000 and squares of 13000000; mean_sq is 12500000,
    // var 250000 and the result 500 µs.
    const uint64_t mean_sq = _sigma_time_us * _sigma_time_us / _loop_count;
    const uint64_t var = (_sigmasquared_time_us - mean_sq) / _loop_count;
    return static_cast<uint32_t>(sqrtf(static_cast<float>(var)));
}

float PerfInfo::get_filtered_loop_rate_hz() const
{
    if (_filtered_loop_time_s > 0.0f) {
        return 1.0f / _filtered_loop_time_s;
    }
    // Until a filtered period exists, the configured rate is returned.
    return _loop_rate_hz;
}

void PerfInfo::update_logging() const
{
    const HK_Scheduler *sched = HK::scheduler();
    HK_HAL::StatusTextSink::send(
        HK_HAL::StatusTextSink::SEVERITY_INFO, "PERF: %u/%u [%lu:%lu] F=%uHz sd=%lu Ex=%lu",
        unsigned(_long_running), unsigned(_loop_count), static_cast<unsigned long>(_max_time_us),
        static_cast<unsigned long>(_min_time_us), unsigned(lroundf(get_filtered_loop_rate_hz())),
        static_cast<unsigned long>(get_stddev_time()),
        static_cast<unsigned long>(sched != nullptr ? sched->extra_loop_us() : 0));
}

} // namespace HK

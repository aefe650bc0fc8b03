#include "core/mainloop/JitterCorrection.hpp"

uint64_t JitterCorrection::correct_offboard_timestamp_usec(uint64_t offboard_usec,
                                                           uint64_t local_usec)
{
    const int64_t offboard = static_cast<int64_t>(offboard_usec);
    const int64_t local = static_cast<int64_t>(local_usec);
    const int64_t diff_us = local - offboard;

    // The fastest sample so far sets the offset at once.
    if (!_initialised || diff_us < _link_offset_usec) {
        _link_offset_usec = diff_us;
        _initialised = true;
    }

    int64_t estimate_us = offboard + _link_offset_usec;
    const int64_t max_lag_us = static_cast<int64_t>(_max_lag_ms) * 1000;
    if (estimate_us + max_lag_us < local) {
        estimate_us = local - max_lag_us;
        _link_offset_usec = estimate_us - offboard;
    }

    // Relearn from each window's minimum so clock drift is followed.
    if (_min_sample_counter == 0 || diff_us < _min_sample_usec) {
        _min_sample_usec = diff_us;
    }
    _min_sample_counter++;
    if (_min_sample_counter == _convergence_loops) {
        _link_offset_usec = _min_sample_usec;
        _min_sample_counter = 0;
    }
    return static_cast<uint64_t>(estimate_us);
}

uint32_t JitterCorrection::correct_offboard_timestamp_msec(uint32_t offboard_ms, uint32_t local_ms)
{
    const uint64_t corrected_us = correct_offboard_timestamp_usec(
        static_cast<uint64_t>(offboard_ms) * 1000U, static_cast<uint64_t>(local_ms) * 1000U);
    return static_cast<uint32_t>(corrected_us / 1000U);
}

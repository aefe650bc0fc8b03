#include "core/mainloop/JitterCorrection.hpp"

uint64_t JitterCorrection::correct_offboard_timestamp_usec(uint64_t offboard_usec,
                                                           uint64_t local_usec)
{
    // Differences are taken modulo 2^64 and read as signed: a remote clock
    // anywhere in its range (a link may send any 64-bit value) gives an
    // offset, never an overflow.
    const int64_t diff_us = static_cast<int64_t>(local_usec - offboard_usec);

    // The fastest sample so far sets the offset at once.
    if (!_initialised || diff_us < _link_offset_usec) {
        _link_offset_usec = diff_us;
        _initialised = true;
    }

    uint64_t estimate_us = offboard_usec + static_cast<uint64_t>(_link_offset_usec);
    const int64_t max_lag_us = static_cast<int64_t>(_max_lag_ms) * 1000;
    const int64_t lag_us = static_cast<int64_t>(local_usec - estimate_us);
    if (lag_us > max_lag_us) {
        estimate_us = local_usec - static_cast<uint64_t>(max_lag_us);
        _link_offset_usec = static_cast<int64_t>(estimate_us - offboard_usec);
    } else if (lag_us < 0) {
        // Only a remote clock jumping by more than 2^63 µs gets here: it is
        // taken as arriving now.
        estimate_us = local_usec;
        _link_offset_usec = diff_us;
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
    return estimate_us;
}

uint32_t JitterCorrection::correct_offboard_timestamp_msec(uint32_t offboard_ms, uint32_t local_ms)
{
    const uint64_t corrected_us = correct_offboard_timestamp_usec(
        static_cast<uint64_t>(offboard_ms) * 1000U, static_cast<uint64_t>(local_ms) * 1000U);
    return static_cast<uint32_t>(corrected_us / 1000U);
}

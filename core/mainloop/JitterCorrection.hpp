#pragma once
// JitterCorrection: turns timestamps of another device (a GPS receiver, a
// DroneCAN node, a ground station, a followed vehicle) into local time.
//
// It learns the smallest observed offset between the local and the remote
// clock, so transport delays and their jitter stay out of the corrected
// time; it never lets the result lag local time by more than the maximum
// lag; and every `convergence_loops` samples it restarts from the smallest
// offset of the window just ended, so a drifting remote clock is followed.
//
// Context: one owner (a driver or link) calls it from its own thread; not
// locked.

#include <cstdint>

class JitterCorrection {
public:
    // max_lag_ms: largest lag of a result behind local time.
    // convergence_loops: samples per relearning window (0: never relearn).
    JitterCorrection(uint16_t max_lag_ms, uint16_t convergence_loops)
        : _max_lag_ms(max_lag_ms), _convergence_loops(convergence_loops)
    {
    }

    // The local time, in µs, at which offboard_usec (remote clock) most
    // likely happened; local_usec is the local time of arrival.
    uint64_t correct_offboard_timestamp_usec(uint64_t offboard_usec, uint64_t local_usec);

    // The same in ms: both arguments are taken to µs, corrected, and the
    // result is truncated back to ms in 32 bits.
    uint32_t correct_offboard_timestamp_msec(uint32_t offboard_ms, uint32_t local_ms);

    // The learnt local-minus-remote offset in µs (for reports and tests).
    int64_t link_offset_usec() const { return _link_offset_usec; }

private:
    const uint16_t _max_lag_ms;
    const uint16_t _convergence_loops;
    int64_t _link_offset_usec = 0;
    int64_t _min_sample_usec = 0;
    bool _initialised = false;
    uint16_t _min_sample_counter = 0;
};

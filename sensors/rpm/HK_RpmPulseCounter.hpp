#pragma once
// HK_RpmPulseCounter: the edge logic of an RPM pin, apart from pins and
// interrupts: sums the intervals between pulses. An edge 100 µs or less
// after the last pulse is bounce and ignored (the pulse keeps its first
// edge's time); an interval of 1 s or more starts afresh uncounted.
//
// Context: pulse() interrupt context (integer work only, no locks);
// take() with interrupts disabled.

#include <cstdint>

class HK_RpmPulseCounter {
public:
    static constexpr uint32_t BOUNCE_US = 100;
    static constexpr uint32_t RESTART_US = 1000000;

    void pulse(uint32_t time_us)
    {
        const uint32_t dt = time_us - _last_pulse_us;
        if (dt <= BOUNCE_US) {
            return;
        }
        _last_pulse_us = time_us;
        if (dt < RESTART_US) {
            _dt_sum += dt;
            _dt_count++;
        }
    }
    bool has_pulses() const { return _dt_count != 0; }
    // The summed intervals (µs) and their count, then zero.
    void take(uint32_t &sum_us, uint32_t &count)
    {
        sum_us = _dt_sum;
        count = _dt_count;
        clear();
    }
    void clear()
    {
        _dt_sum = 0;
        _dt_count = 0;
    }

private:
    uint32_t _last_pulse_us = 0;
    uint32_t _dt_sum = 0;
    uint32_t _dt_count = 0;
};

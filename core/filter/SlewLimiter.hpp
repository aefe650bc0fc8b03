// Slew-rate limiter: measures how fast a controller's output swings and
// gives the gain factor that brings an oscillating controller back below
// its maximum slew rate.
//
// A PID passes its P+D output every step. The limiter low-passes the
// output's rate of change (25 Hz), tracks the decaying positive and
// negative peaks of it, and counts alternating-sign excursions above the
// maximum: only a real oscillation (events of both signs within about a
// second) keeps the gain reduced, a single step lets it recover with the
// time constant. The gain factor is max/(max + 1.5·(rate − max)) once the
// smoothed rate exceeds the maximum.
//
// The maximum and the time constant are the owner's (usually its SMAX
// parameter and a constructor value) and are read at every step; the
// limiter keeps pointers to them, which must outlive it. Time comes from
// the system's millisecond clock. Not locked, used by one thread.
#pragma once

#include <cstdint>

#include "core/filter/LowPassFilter.hpp"

class SlewLimiter {
public:
    // Cutoff of the slew-rate low-pass filter.
    static constexpr float SLEW_FILTER_HZ = 25.0f;
    // A peak decays once it is older than this.
    static constexpr uint32_t PEAK_HOLD_MS = 300;
    // Events older than this start to fade the reduction out.
    static constexpr uint32_t EVENT_WINDOW_MS = 900;

    // slew_rate_max: maximum output slew rate (units/s; not positive turns
    // the gain reduction off). slew_rate_tau: time constant in seconds of
    // the peak decay and recovery. Both are kept by reference.
    SlewLimiter(const float &slew_rate_max, const float &slew_rate_tau);

    // Takes the controller output `sample` after dt_s seconds and returns
    // the gain factor in (0, 1]. dt below FLT_EPSILON gives 1 and changes
    // nothing. A time constant below FLT_EPSILON acts as the limit of a
    // vanishing one (instant decay, no hold of old events).
    float modifier(float sample, float dt_s);

    // The output slew rate measured at the last step (for the logs).
    float get_slew_rate() const { return _output_slew_rate; }

private:
    const float *_slew_rate_max;
    const float *_slew_rate_tau;
    LowPassFilter<float> _slew_filter;
    float _output_slew_rate = 0.0f;
    float _modifier_slew_rate = 0.0f;
    float _last_sample = 0.0f;
    float _max_pos_slew_rate = 0.0f;
    float _max_neg_slew_rate = 0.0f;
    uint32_t _max_pos_slew_event_ms = 0;
    uint32_t _max_neg_slew_event_ms = 0;
    uint8_t _pos_event_index = 0;
    uint8_t _neg_event_index = 0;
    uint32_t _pos_event_ms[2] = {};
    uint32_t _neg_event_ms[2] = {};
    bool _pos_event_stored = false;
    bool _neg_event_stored = false;
};

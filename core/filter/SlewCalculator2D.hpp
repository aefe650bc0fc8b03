// Measures the slew rate of a 2-D controller output for the logs.
//
// QV_PID_2D feeds it the (x, y) P+D output of each step; the rate of each
// axis comes from its own SlewLimiter and the reported rate is their
// vector length. The limiters share a maximum of 0 (so they never reduce
// a gain: this is a measurement only) and a time constant of 1 s.
//
// Value object owned by its controller; not locked, used by one thread.
#pragma once

#include "core/filter/SlewLimiter.hpp"
#include "core/math/Vector2.hpp"

class SlewCalculator2D {
public:
    SlewCalculator2D();
    SlewCalculator2D(const SlewCalculator2D &) = delete;
    SlewCalculator2D &operator=(const SlewCalculator2D &) = delete;

    // Takes the output after dt_s seconds; nothing for dt below
    // FLT_EPSILON.
    void update(const Vector2<float> &output, float dt_s);

    // sqrt(sx² + sy²) of the two axes' measured slew rates.
    float get_slew_rate() const;

private:
    float _slew_rate_max = 0.0f;
    float _slew_rate_tau_s = 1.0f;
    SlewLimiter _xlimiter;
    SlewLimiter _ylimiter;
};

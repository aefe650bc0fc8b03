// An RPM sensor's pulses (a Hall sensor or an optical pick-up on a
// wheel): a square wave of `pulses_per_rev` pulses each revolution of a
// wheel turning at its surface speed / radius, or at a set frequency. The
// line is low at start; each pulse rises at its start and falls half a
// pulse later, at the exact time the wheel's angle reaches it.
//
// Faults: bounce (each pulse's rising edge is followed by a 20 µs flick
// back and a return, two more edges 20 and 40 µs on) and dropout (no edges; the line
// keeps its level and the count runs on, so the pulses resume in phase).
//
// Pure model: no clock, no pins; the owner steps it and drives the edges.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class RpmPulseModel {
public:
    static constexpr uint32_t BOUNCE_US = 20;

    struct Edge {
        uint64_t at_us;
        uint8_t level;
    };

    // pulses_per_rev > 0, radius_m > 0.
    explicit RpmPulseModel(double pulses_per_rev = 1.0, double radius_m = 0.05);

    // hz > 0: pulses at that rate whatever the wheel does; 0: the wheel's.
    void set_frequency_hz(double hz) { _fixed_hz = hz > 0.0 ? hz : 0.0; }
    void set_bounce(bool on) { _bounce = on; }
    void set_dropout(bool on) { _dropout = on; }

    // Runs from t0_us for dt_us with the wheel at wheel_speed_m_s (either
    // direction), appending the edges in time order.
    void advance(double wheel_speed_m_s, uint64_t t0_us, uint32_t dt_us, std::vector<Edge> &out);

    uint8_t level() const { return _level; }

private:
    double _pulses_per_rev;
    double _radius_m;
    double _fixed_hz = 0.0;
    bool _bounce = false;
    bool _dropout = false;
    double _halves = 0.0; // half pulses since start
    uint8_t _level = 0;
};

} // namespace sim

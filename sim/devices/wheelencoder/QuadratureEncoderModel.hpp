// A wheel's quadrature encoder: two lines A and B a quarter cycle apart,
// `cpr` level changes (counts) per wheel revolution. The wheel turns by
// its surface speed / radius; each count boundary the wheel's angle
// crosses is one edge at the exact time of the crossing (the speed is
// taken as constant over a step). It starts half a count from either
// edge, so the first edge comes after half a count in both directions.
//
// Phase (A, B) by count modulo 4: 0 = (0, 0), 1 = (0, 1), 2 = (1, 1),
// 3 = (1, 0): forward turns step 0, 1, 2, 3, 0, ... (B leads A), backward
// the reverse.
//
// Faults: skip_phases(n): n edges happen unseen, one in every
// SKIP_SPACING from now (the chip merges each into an edge still pending
// on its line, so a decoder skips that phase and reads the next edge as a
// jump of two); miss_pulses(n): the
// next n pulses of line A are lost (its next two changes never happen, so
// a decoder counts back and forth without an error and the lines fall back
// in step a cycle later).
//
// Pure model: no clock, no pins; the owner steps it and drives the edges.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class QuadratureEncoderModel {
public:
    static constexpr double DEFAULT_CPR = 3200.0;
    static constexpr double DEFAULT_RADIUS_M = 0.05;
    static constexpr unsigned SKIP_SPACING = 8;

    struct Edge {
        uint64_t at_us;
        uint8_t a, b; // the line levels from then on
        bool unseen;  // the change raises no interrupt
    };

    // cpr > 0 counts a revolution, radius_m > 0.
    explicit QuadratureEncoderModel(double cpr = DEFAULT_CPR, double radius_m = DEFAULT_RADIUS_M);

    // Turns the wheel at surface speed wheel_speed_m_s (forward positive)
    // from t0_us for dt_us, appending the edges of the crossings in time
    // order.
    void advance(double wheel_speed_m_s, uint64_t t0_us, uint32_t dt_us, std::vector<Edge> &out);

    void skip_phases(unsigned n) { _skip += n; }
    void miss_pulses(unsigned n) { _miss += n; }

    // The wheel's turn since start in counts (cpr a revolution).
    double position_counts() const { return _pos - 0.5; }
    uint8_t a() const { return _a; }
    uint8_t b() const { return _b; }

private:
    void emit(double boundary, long long count, double from, double rate, uint64_t t0_us,
              std::vector<Edge> &out);

    double _cpr;
    double _radius_m;
    double _pos = 0.5; // the count is floor(_pos): it starts mid-count
    uint8_t _a = 0, _b = 0;
    unsigned _skip = 0;
    unsigned _since_skip = SKIP_SPACING; // edges since the last unseen one
    unsigned _miss = 0;
    uint8_t _a_held = 0; // changes of A still to drop for the pulse being missed
};

} // namespace sim

#pragma once
// HK_QuadratureDecoder: the edge logic of a quadrature encoder, apart from
// pins and interrupts. Each edge of channel A or B gives the new phase
// (A,B) = 00 -> 0, 01 -> 1, 11 -> 2, 10 -> 3: its successor counts one
// step forward, its predecessor one back; anything else (the same phase,
// as after a missed edge, or one two away) is an error and keeps the
// phase. Every edge counts in the total.
//
// Context: interrupt context; integer work only, no locks, no loops.

#include <cstdint>

class HK_QuadratureDecoder {
public:
    // Phase of levels a and b.
    static uint8_t phase_of(bool a, bool b) { return a ? (b ? 2 : 3) : (b ? 1 : 0); }

    // Sets the remembered levels (at attach) without counting.
    void set_levels(bool a, bool b)
    {
        _level_a = a;
        _level_b = b;
    }
    bool level_a() const { return _level_a; }
    bool level_b() const { return _level_b; }
    // One edge of channel A (is_a) or B to level at time_us.
    void edge(bool is_a, bool level, uint32_t time_us)
    {
        if (is_a) {
            _level_a = level;
        } else {
            _level_b = level;
        }
        const uint8_t p = phase_of(_level_a, _level_b);
        if (p == ((phase + 1) & 3)) {
            distance_count++;
            phase = p;
        } else if (p == ((phase + 3) & 3)) {
            distance_count--;
            phase = p;
        } else {
            error_count++;
        }
        total_count++;
        last_reading_ms = time_us / 1000U;
    }

    uint8_t phase = 0;
    int32_t distance_count = 0;
    uint32_t total_count = 0;
    uint32_t error_count = 0;
    uint32_t last_reading_ms = 0;

private:
    bool _level_a = false;
    bool _level_b = false;
};

#include "sim/devices/rpm/RpmPulseModel.hpp"

#include <cmath>

namespace sim {

RpmPulseModel::RpmPulseModel(double pulses_per_rev, double radius_m)
    : _pulses_per_rev(pulses_per_rev), _radius_m(radius_m)
{
}

void RpmPulseModel::advance(double wheel_speed_m_s, uint64_t t0_us, uint32_t dt_us,
                            std::vector<Edge> &out)
{
    const double hz = _fixed_hz > 0.0
                          ? _fixed_hz
                          : std::fabs(wheel_speed_m_s) / _radius_m / (2.0 * M_PI) * _pulses_per_rev;
    const double rate = 2.0 * hz; // half pulses a second
    const double from = _halves;
    _halves += rate * double(dt_us) * 1e-6;
    // Level = floor(halves) mod 2: rising at each odd whole number, falling
    // at each even one.
    for (long long n = (long long)std::floor(from) + 1; double(n) <= _halves; n++) {
        if (_dropout) {
            continue;
        }
        const uint8_t level = uint8_t(n & 1);
        if (level == _level) {
            continue; // back in phase after a dropout that ended high
        }
        const uint64_t at_us = t0_us + uint64_t(std::llround((double(n) - from) / rate * 1e6));
        _level = level;
        out.push_back({at_us, _level});
        if (_bounce && level == 1) {
            out.push_back({at_us + BOUNCE_US, uint8_t(!_level)});
            out.push_back({at_us + 2 * BOUNCE_US, _level});
        }
    }
}

} // namespace sim

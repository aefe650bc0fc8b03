#include "sim/devices/wheelencoder/QuadratureEncoderModel.hpp"

#include <cmath>

namespace sim {

namespace {

// Line levels of a phase 0..3.
void phase_levels(long long phase, uint8_t &a, uint8_t &b)
{
    const unsigned p = unsigned(((phase % 4) + 4) % 4);
    a = (p == 2 || p == 3) ? 1 : 0;
    b = (p == 1 || p == 2) ? 1 : 0;
}

} // namespace

QuadratureEncoderModel::QuadratureEncoderModel(double cpr, double radius_m)
    : _cpr(cpr), _radius_m(radius_m)
{
}

void QuadratureEncoderModel::advance(double wheel_speed_m_s, uint64_t t0_us, uint32_t dt_us,
                                     std::vector<Edge> &out)
{
    const double rate = wheel_speed_m_s / _radius_m / (2.0 * M_PI) * _cpr; // counts/s
    const double from = _pos;
    const double to = _pos + rate * double(dt_us) * 1e-6;
    _pos = to;
    // The count is floor(position): forward it becomes n at each whole n
    // in (from, to]; backward n - 1 at each whole n in (to, from].
    if (to > from) {
        for (long long n = (long long)std::floor(from) + 1; double(n) <= to; n++) {
            emit(double(n), n, from, rate, t0_us, out);
        }
    } else if (to < from) {
        for (long long n = (long long)std::floor(from); double(n) > to; n--) {
            emit(double(n), n - 1, from, rate, t0_us, out);
        }
    }
}

void QuadratureEncoderModel::emit(double boundary, long long count, double from, double rate,
                                  uint64_t t0_us, std::vector<Edge> &out)
{
    const uint64_t at_us = t0_us + uint64_t(std::llround((boundary - from) / rate * 1e6));
    uint8_t a, b;
    phase_levels(count, a, b);
    if (a != _a && (_a_held > 0 || _miss > 0)) {
        // Line A holds its level through one pulse: two of its changes
        // never happen.
        if (_a_held == 0) {
            _miss--;
            _a_held = 2;
        }
        _a_held--;
        a = _a;
    }
    if (a != _a || b != _b) {
        // One edge in every SKIP_SPACING goes unseen, so each one is a
        // skip of its own.
        const bool unseen = _skip > 0 && _since_skip + 1 >= SKIP_SPACING;
        _since_skip = unseen ? 0 : (_since_skip < SKIP_SPACING ? _since_skip + 1 : _since_skip);
        _skip -= unseen ? 1 : 0;
        _a = a;
        _b = b;
        out.push_back({at_us, a, b, unseen});
    }
}

} // namespace sim

/*
 * Turns engine draws into doubles; normal() makes two values from two uniforms and keeps one for
 * its next call.
 */
#include "sim/SimRandom.hpp"

#include "sim/SimConstants.hpp"

#include <cmath>

namespace sim {

double SimRandom::uniform()
{
    // 53 bits fit a double exactly, so the result stays below 1.
    return double(_engine() >> 11) * (1.0 / 9007199254740992.0); // 2^-53
}

double SimRandom::normal()
{
    if (_have_spare) {
        _have_spare = false;
        return _spare;
    }
    const double u1 = 1.0 - uniform(); // (0, 1]: the log stays finite
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 2.0 * PI * u2;
    _spare = r * std::sin(a);
    _have_spare = true;
    return r * std::cos(a);
}

} // namespace sim

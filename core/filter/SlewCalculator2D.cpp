#include "core/filter/SlewCalculator2D.hpp"

#include <cfloat>
#include <cmath>

SlewCalculator2D::SlewCalculator2D()
    : _xlimiter(_slew_rate_max, _slew_rate_tau_s), _ylimiter(_slew_rate_max, _slew_rate_tau_s)
{
}

void SlewCalculator2D::update(const Vector2<float> &output, float dt_s)
{
    if (dt_s < FLT_EPSILON) {
        return;
    }
    // With a maximum of 0 the modifiers are always 1; only the measured
    // rates are used.
    (void)_xlimiter.modifier(output.x, dt_s);
    (void)_ylimiter.modifier(output.y, dt_s);
}

float SlewCalculator2D::get_slew_rate() const
{
    const float sx = _xlimiter.get_slew_rate();
    const float sy = _ylimiter.get_slew_rate();
    return sqrtf(sx * sx + sy * sy);
}

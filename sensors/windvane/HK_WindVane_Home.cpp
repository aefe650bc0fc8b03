/*
 * Makes a wind direction from the stored home heading, optionally shifted by an RC input.
 */
#include "sensors/windvane/HK_WindVane_Home.hpp"

#include "core/math/HK_Math.hpp"
#include "sensors/windvane/HK_WindVane.hpp"

namespace {
constexpr float RC_OFFSET_MAX_RAD = 0.7853982f; // 45°
} // namespace

void HK_WindVane_Home::update_direction()
{
    float heading_rad = _frontend.get_home_heading_rad();
    float norm = 0.0f;
    if (_frontend._direction_type.get() == HK_WindVane::WINDVANE_HOME_HEADING_RC &&
        _frontend.neighbours().direction_offset_input(norm)) {
        // An input of -0.5 shifts the heading by -22.5°.
        heading_rad += norm * RC_OFFSET_MAX_RAD;
    }
    // Subtracting the yaw makes the direction relative to the bow.
    _frontend.set_raw_direction_rad(wrap_PI(heading_rad - _frontend.neighbours().yaw_rad()));
}

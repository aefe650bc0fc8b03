// The fence's neighbours over the vehicle's AHRS, logger and links.
#include "vehicle/TrakonFenceServices.hpp"

#include "hal/HK_HAL.hpp"
#include "vehicle/Trakon.hpp"

uint32_t TrakonFenceServices::now_ms() const
{
    return HK_HAL::millis();
}

void TrakonFenceServices::send_text(uint8_t severity, const char *text)
{
    // Goes through the vehicle's own text routine and not directly to a link.
    _v.send_text(severity, text);
}

bool TrakonFenceServices::get_origin(Location &origin) const
{
    return _v.ahrs_get_origin(origin);
}

bool TrakonFenceServices::get_home(Location &home) const
{
    return _v.ahrs_get_home(home);
}

bool TrakonFenceServices::get_location(Location &loc) const
{
    return _v.ahrs_get_location(loc);
}

bool TrakonFenceServices::get_relative_position_NED_home(Vector3<float> &ned_m) const
{
    Vector2<float> ne_m;
    float d_m = 0.0f;
    // The horizontal and vertical parts are separate estimates, and both must be available. The
    // locals keep a half-filled position from reaching the caller when only the first succeeds.
    if (!_v.ahrs.get_relative_position_NE_home(ne_m) ||
        !_v.ahrs.get_relative_position_D_home(d_m)) {
        return false;
    }
    // The third component is positive downwards, so 5 m above home reads as -5.
    ned_m = Vector3<float>(ne_m.x, ne_m.y, d_m);
    return true;
}

void TrakonFenceServices::log_event(uint8_t id)
{
    _v.logger.Write_Event(LogEvent(id));
}

void TrakonFenceServices::log_fence()
{
    _v.logger.Write_Fence();
}

void TrakonFenceServices::request_fence_status()
{
    // Only asks for the message by its id; the status itself is not passed along here.
    _v.gcs_front.send_message(MSG_FENCE_STATUS);
}

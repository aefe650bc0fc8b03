/*
 * Each call passes straight through to the HAL, the link's identity, the vehicle's estimate or its
 * logger, so no state is kept here beyond the vehicle reference.
 */
#include "vehicle/follow/HK_FollowLinks.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "vehicle/Trakon.hpp"

uint32_t HK_FollowLinks::millis()
{
    return HK_HAL::millis();
}

uint8_t HK_FollowLinks::own_sysid()
{
    return mavlink_system.sysid;
}

bool HK_FollowLinks::vehicle_location(Location &loc)
{
    if (!_v.ahrs_get_location(loc)) {
        return false;
    }
    // The target's altitudes are above mean sea level.
    int32_t alt_cm = 0;
    if (loc.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
        loc.set_alt_cm(alt_cm, Location::AltFrame::ABSOLUTE);
    }
    return true;
}

void HK_FollowLinks::send_text(uint8_t severity, const char *text)
{
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // is.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

void HK_FollowLinks::write_log(const Location &received, const Vector3<float> &velocity_ned,
                               const Location &projected)
{
    // The names, units, multipliers and types each describe ten columns in the order of the
    // values, so a new column changes all four strings.
    _v.logger.WriteStreaming("FOLL", "TimeUS,Lat,Lon,Alt,VelN,VelE,VelD,LatE,LonE,AltE",
                             "sDUmnnnDUm", "F--B000--B", "QLLifffLLi", HK_HAL::micros64(),
                             received.lat, received.lng, received.alt, double(velocity_ned.x),
                             double(velocity_ned.y), double(velocity_ned.z), projected.lat,
                             projected.lng, projected.alt);
}

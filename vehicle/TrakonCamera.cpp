/*
 * The camera trigger's requests are turned into calls on the vehicle's outputs, AHRS, GPS, logger
 * and links. Values leave here in the camera's units: centidegrees for attitude and centimetres
 * for altitude. Position queries can fail and say so by their result, while the attitude and GPS
 * readers return whatever the source holds, so a caller needing a good fix asks gps_3d_fix()
 * first.
 */
#include "vehicle/TrakonCamera.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>

namespace {
// Centidegrees in one radian: 18000 divided by pi.
constexpr float CD_PER_RAD = 5729.578f;
} // namespace

void TrakonCamera::set_output_pwm(uint16_t function, uint16_t pulse_us)
{
    _v.outputs.srv.set_output_pwm(int16_t(function), pulse_us);
}

void TrakonCamera::set_camera_relays(bool on)
{
    _v.outputs.relay.set(HK_Relay_Params::CAMERA, on);
}

bool TrakonCamera::output_function_assigned(uint16_t function)
{
    return _v.outputs.srv.function_assigned(int16_t(function));
}

bool TrakonCamera::location(Location &loc)
{
    return _v.ahrs_get_location(loc);
}

bool TrakonCamera::relative_alt_cm(int32_t &alt_cm)
{
    Location here, home;
    // Both positions are needed for the difference; if either is missing, alt_cm is left as it
    // was.
    if (!_v.ahrs_get_location(here) || !_v.ahrs_get_home(home)) {
        return false;
    }
    alt_cm = here.alt - home.alt;
    return true;
}

void TrakonCamera::attitude_cd(int16_t &roll_cd, int16_t &pitch_cd, uint16_t &yaw_cd)
{
    // Rounds to the nearest centidegree. An angle within plus or minus pi gives at most 18000
    // either way, which fits in int16_t.
    roll_cd = int16_t(lrintf(_v.ahrs_roll_rad() * CD_PER_RAD));
    pitch_cd = int16_t(lrintf(_v.ahrs_pitch_rad() * CD_PER_RAD));
    float yaw = _v.ahrs_yaw_rad() * CD_PER_RAD;
    // Yaw is reported unsigned, so negative headings are moved up by full turns first: -9000
    // becomes 27000.
    while (yaw < 0.0f) {
        yaw += 36000.0f;
    }
    // The modulo comes after rounding because 35999.7 rounds to 36000, which must read as 0.
    yaw_cd = uint16_t(lrintf(yaw)) % 36000;
}

bool TrakonCamera::gps_3d_fix()
{
    return _v.gps.status() >= HK_GPS::GPS_OK_FIX_3D;
}

int32_t TrakonCamera::gps_alt_cm()
{
    return _v.gps.location().alt;
}

void TrakonCamera::gps_time(uint32_t &week_ms, uint16_t &week)
{
    week_ms = _v.gps.time_week_ms();
    week = _v.gps.time_week();
}

uint64_t TrakonCamera::gps_epoch_us()
{
    return _v.gps.time_epoch_usec();
}

bool TrakonCamera::armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

bool TrakonCamera::should_log(uint32_t mask)
{
    return _v.logger.should_log(mask);
}

void TrakonCamera::write_critical_block(const void *record, uint16_t size)
{
    (void)_v.logger.WriteCriticalBlock(record, size);
}

void TrakonCamera::feedback_ready()
{
    _v.gcs_front.send_message(MSG_CAMERA_FEEDBACK);
}

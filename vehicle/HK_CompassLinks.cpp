/*
 * Answers the compass front end from the HAL, the battery monitor, the GPS, the AHRS and the
 * vehicle object, read afresh on each call. The methods returning bool use false for no answer;
 * the others fall back to a neutral value where their source may be absent.
 */
#include "vehicle/HK_CompassLinks.hpp"

#include "core/mainloop/HK_Vehicle.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/RCOutput.hpp"
#include "hal/Util.hpp"
#include "io/srv/SRV_Channels.hpp"

bool HK_CompassLinks::armed() const
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

bool HK_CompassLinks::battery_current_a(float &current_a) const
{
    return _battery.current_amps(current_a, 0);
}

bool HK_CompassLinks::ahrs_location_deg(float &lat_deg, float &lon_deg) const
{
    Location loc;
    if (_ahrs == nullptr || !_ahrs->get_location(loc)) {
        return false;
    }
    // Location counts in 1e-7 degrees: 473977420 becomes about 47.39774. A float near 47 steps by
    // some 4e-6 degrees, about 0.4 m on the ground.
    lat_deg = float(loc.lat) * 1.0e-7f;
    lon_deg = float(loc.lng) * 1.0e-7f;
    return true;
}

void HK_CompassLinks::ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const
{
    roll_rad = _ahrs != nullptr ? _ahrs->roll : 0.0f;
    pitch_rad = _ahrs != nullptr ? _ahrs->pitch : 0.0f;
}

void HK_CompassLinks::ahrs_body_to_earth(Matrix3<float> &dcm) const
{
    // Without an AHRS the identity stands for a level vehicle facing north.
    dcm = _ahrs != nullptr ? _ahrs->get_rotation_body_to_ned() : Matrix3<float>::identity();
}

uint8_t HK_CompassLinks::gps_fix_type() const
{
    return uint8_t(HK::gps().status());
}

void HK_CompassLinks::gps_location_deg(float &lat_deg, float &lon_deg) const
{
    const Location &loc = HK::gps().location();
    lat_deg = float(loc.lat) * 1.0e-7f;
    lon_deg = float(loc.lng) * 1.0e-7f;
}

bool HK_CompassLinks::likely_flying_ms(uint32_t &duration_ms) const
{
    const HK_Vehicle *vehicle = HK::vehicle();
    if (vehicle == nullptr || !vehicle->get_likely_flying()) {
        return false;
    }
    // Unsigned subtraction stays right when the millisecond clock wraps: a start at 4294967000 and
    // a time of 200 give 496 ms.
    duration_ms = HK_HAL::millis() - vehicle->get_likely_flying_time_ms();
    return true;
}

bool HK_CompassLinks::find_output_channel(uint8_t function, uint8_t &channel) const
{
    SRV_Channels *channels = SRV_Channels::get_singleton();
    return channels != nullptr && channels->find_channel(function, channel);
}

uint16_t HK_CompassLinks::output_pulse_us(uint8_t channel) const
{
    return hal.rcout != nullptr ? hal.rcout->read_last_sent(channel) : 0;
}

/*
 * Answers the airspeed front end by asking the GPS, the barometer and the servo outputs at the
 * moment of each call, with no value cached here. In the other direction it packs a named value as
 * a MAVLink payload and hands it to the active links.
 */
#include "vehicle/HK_AirspeedLinks.hpp"

#include "gcs/GCS.hpp"
#include "hal/HK_HAL.hpp"
#include "io/srv/SRV_Channel.hpp"
#include "io/srv/SRV_Channels.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/gps/HK_GPS.hpp"

bool HK_AirspeedLinks::gps_fix_3d() const
{
    return _gps.status() >= HK_GPS::GPS_OK_FIX_3D;
}

float HK_AirspeedLinks::gps_speed_3d_m_s() const
{
    return _gps.velocity(_gps.primary_sensor()).length();
}

float HK_AirspeedLinks::throttle_output() const
{
    return SRV_Channels::get_output_scaled(SRV_Channel::k_throttle);
}

bool HK_AirspeedLinks::static_pressure_pa(float &pressure_pa) const
{
    // With no barometer the caller's pressure is left untouched, so it must test the result before
    // using it.
    if (_baro.num_instances() == 0) {
        return false;
    }
    pressure_pa = _baro.get_pressure();
    return true;
}

void HK_AirspeedLinks::send_named_float(const char *name, float value)
{
    if (GCS::get_singleton() == nullptr) {
        return;
    }
    // Zeroed first, so no leftover stack bytes can go out in the packet.
    mavlink_named_value_float_t packet = {};
    packet.time_boot_ms = HK_HAL::millis();
    packet.value = value;
    hk_mav_copy_text(packet.name, name, sizeof(packet.name));
    uint8_t payload[MAVLINK_MSG_ID_NAMED_VALUE_FLOAT_LEN];
    mavlink_msg_named_value_float_pack_payload(payload, &packet);
    gcs().send_to_active_channels(MAVLINK_MSG_ID_NAMED_VALUE_FLOAT, payload);
}

#include "vehicle/HK_AirspeedLinks.hpp"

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
    if (_baro.num_instances() == 0) {
        return false;
    }
    pressure_pa = _baro.get_pressure();
    return true;
}

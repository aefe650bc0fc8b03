/*
 * Answers the wind vane's questions by asking the vehicle or the HAL at each call, keeping no
 * readings of its own.
 */
#include "vehicle/HK_WindVaneLinks.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "vehicle/Trakon.hpp"

float HK_WindVaneLinks::yaw_rad() const
{
    return _v.ahrs_yaw_rad();
}

bool HK_WindVaneLinks::velocity_ne(float &north_m_s, float &east_m_s) const
{
    return _v.ahrs_velocity_ne(north_m_s, east_m_s);
}

bool HK_WindVaneLinks::armed() const
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

bool HK_WindVaneLinks::direction_offset_input(float &norm) const
{
    RC_Channel *c = _v.rc_channels.find_channel_for_option(AUX_WINDVANE_DIR_OFFSET);
    // With no channel given the function, norm stays as the caller left it.
    if (c == nullptr) {
        return false;
    }
    norm = c->norm_input();
    return true;
}

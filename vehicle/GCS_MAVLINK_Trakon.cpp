#include "vehicle/GCS_MAVLINK_Trakon.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "vehicle/GCS_Trakon.hpp"

uint8_t GCS_MAVLINK_Trakon::sysid_my_gcs() const
{
    return _front.sysid_my_gcs();
}
bool GCS_MAVLINK_Trakon::sysid_enforce() const
{
    return _front.sysid_enforce();
}
uint32_t GCS_MAVLINK_Trakon::telem_delay() const
{
    return _front.telem_delay();
}

uint8_t GCS_MAVLINK_Trakon::base_mode() const
{
    uint8_t mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED | MAV_MODE_FLAG_MANUAL_INPUT_ENABLED;
    if (hal.util != nullptr && hal.util->get_soft_armed()) {
        mode |= MAV_MODE_FLAG_SAFETY_ARMED;
    }
    return mode;
}

#include "vehicle/HK_CompassLinks.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"

bool HK_CompassLinks::armed() const
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

bool HK_CompassLinks::battery_current_a(float &current_a) const
{
    return _battery.current_amps(current_a, 0);
}

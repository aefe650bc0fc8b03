/*
 * Supplies the default lookup by bus name, which ignores its arguments and returns an empty
 * OwnPtr.
 */
#include "hal/I2CDeviceManager.hpp"

namespace HK_HAL {

OwnPtr<I2CDevice> I2CDeviceManager::get_device(const char *const *, uint8_t, uint8_t)
{
    return OwnPtr<I2CDevice>();
}

} // namespace HK_HAL

/*
 * Sets up both bus records at construction, then builds a new device on the heap for each request,
 * tied to the record of its bus.
 */
#include "board_port/I2CDeviceManager.hpp"

#include <new>

namespace ChibiOS {

I2CDeviceManager::I2CDeviceManager(PortServices &services)
    : _services(services), _buses{I2CBus(services, 0, 6), I2CBus(services, 3, 7)}
{
    for (uint8_t i = 0; i < I2CBus::NUM_BUSES; i++) {
        _buses[i].setup(i);
    }
}

HK_HAL::OwnPtr<HK_HAL::I2CDevice> I2CDeviceManager::get_device(uint8_t bus, uint8_t address,
                                                               uint32_t bus_clock, bool use_smbus,
                                                               uint32_t timeout_ms)
{
    if (bus >= I2CBus::NUM_BUSES) {
        return nullptr;
    }
    // With nothrow a failed allocation gives an empty pointer, the same answer as a bad bus.
    return HK_HAL::OwnPtr<HK_HAL::I2CDevice>(new (std::nothrow) I2CDevice(
        _buses[bus], address, bus_clock, use_smbus, timeout_ms, _services));
}

} // namespace ChibiOS

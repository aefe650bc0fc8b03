// ChibiOS::I2CDeviceManager: hands out devices on the board's two I2C buses
// (bus 0 internal, bus 1 external) and owns both bus records.
#pragma once

#include "board_port/I2CBus.hpp"
#include "board_port/I2CDevice.hpp"
#include "hal/I2CDeviceManager.hpp"

namespace ChibiOS {

class I2CDeviceManager : public HK_HAL::I2CDeviceManager {
public:
    // services borrowed; outlives the manager.
    explicit I2CDeviceManager(PortServices &services);

    // Bus 0 or 1: a new device; any other bus (or no memory): empty.
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address,
                                                 uint32_t bus_clock = 400000,
                                                 bool use_smbus = false,
                                                 uint32_t timeout_ms = 4) override;
    using HK_HAL::I2CDeviceManager::get_device;
    uint32_t get_bus_mask() const override { return 3; }
    uint32_t get_bus_mask_internal() const override { return get_bus_mask() & 1u; }
    uint32_t get_bus_mask_external() const override { return get_bus_mask() & ~1u; }

    I2CBus &bus(uint8_t index) { return _buses[index < I2CBus::NUM_BUSES ? index : 0]; }

private:
    PortServices &_services;
    I2CBus _buses[I2CBus::NUM_BUSES];
};

} // namespace ChibiOS

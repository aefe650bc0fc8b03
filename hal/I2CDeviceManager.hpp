#pragma once
// HK_HAL::I2CDeviceManager: hands out the devices of the board's I2C
// buses. Each device is a new heap object owned by the caller through an
// OwnPtr; all devices of one bus share the bus, its thread and its lock.
// Called at start-up, when drivers probe.

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"

#include <cstdint>

namespace HK_HAL {

class I2CDeviceManager {
public:
    virtual ~I2CDeviceManager() = default;

    // The device at address on bus; empty when the bus does not exist or
    // memory runs out. bus_clock in Hz; timeout_ms bounds each transfer.
    virtual OwnPtr<I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t bus_clock = 400000,
                                         bool use_smbus = false, uint32_t timeout_ms = 4) = 0;
    // A device named by one of num_names bus names, at address. Default:
    // empty (buses have no names on this board).
    virtual OwnPtr<I2CDevice> get_device(const char *const *names, uint8_t num_names,
                                         uint8_t address);
    // Bit per bus: all buses, the external ones, the internal ones.
    virtual uint32_t get_bus_mask() const = 0;
    virtual uint32_t get_bus_mask_external() const = 0;
    virtual uint32_t get_bus_mask_internal() const = 0;
};

} // namespace HK_HAL

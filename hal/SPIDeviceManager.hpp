#pragma once
// HK_HAL::SPIDeviceManager: hands out the board's SPI devices by name (the
// board's device table fixes bus, chip select, mode and speeds for each
// name). Each device is a new heap object owned by the caller through an
// OwnPtr. Called at start-up, when drivers probe.

#include "hal/OwnPtr.hpp"
#include "hal/SPIDevice.hpp"

#include <cstdint>

namespace HK_HAL {

class SPIDeviceManager {
public:
    virtual ~SPIDeviceManager() = default;

    // The device of that name; empty when the name is unknown.
    virtual OwnPtr<SPIDevice> get_device(const char *name) = 0;
    // Number of named devices. Default 0.
    virtual uint8_t get_count() { return 0; }
    // Name of device idx, or null. Default null.
    virtual const char *get_device_name(uint8_t idx)
    {
        (void)idx;
        return nullptr;
    }
    // Installs a register observer on the named device.
    virtual void set_register_rw_callback(const char *name, Device::RegisterRWCb cb) = 0;
};

} // namespace HK_HAL

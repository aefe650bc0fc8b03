// ChibiOS::SPIDeviceManager: hands out the board's SPI devices by name from
// its five-row device table ("bmi270", "icm42688", "bmp280", "lps22h",
// "sdcard"). Buses are created on first use of a device on them and shared
// by every later device of the same bus (one semaphore, one thread).
//
// The device list is not enumerable (get_count() 0). Thread context,
// normally start-up.
#pragma once

#include "board_port/SPIBus.hpp"
#include "board_port/SPIDevice.hpp"
#include "hal/SPIDeviceManager.hpp"

namespace ChibiOS {

class SPIDeviceManager : public HK_HAL::SPIDeviceManager {
public:
    static constexpr uint8_t NUM_DEVICES = 5;

    // services borrowed; outlives the manager.
    explicit SPIDeviceManager(PortServices &services);
    ~SPIDeviceManager();
    SPIDeviceManager(const SPIDeviceManager &) = delete;
    SPIDeviceManager &operator=(const SPIDeviceManager &) = delete;

    // A new device for the row of that exact name; empty for an unknown
    // name or when memory runs out.
    HK_HAL::OwnPtr<HK_HAL::SPIDevice> get_device(const char *name) override;
    // Stores cb in the named row (unknown names: nothing).
    void set_register_rw_callback(const char *name, HK_HAL::Device::RegisterRWCb cb) override;

    // The bus of that index if already created, else null.
    SPIBus *find_bus(uint8_t bus_index) const;
    const SPIDesc *find_desc(const char *name) const;

private:
    SPIDesc *row(const char *name);

    PortServices &_services;
    SPIBus *_buses = nullptr;
    SPIDesc _table[NUM_DEVICES];
};

} // namespace ChibiOS

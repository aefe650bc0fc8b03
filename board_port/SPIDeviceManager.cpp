/*
 * Builds SPI devices from a board table and keeps the buses they share. get_device looks the name
 * up in _table, finds or creates that row's bus in the _buses list, and returns a device that
 * refers to both. The manager must therefore outlive its devices.
 */
#include "board_port/SPIDeviceManager.hpp"

#include <cstring>
#include <new>

namespace ChibiOS {

using stm32::PAL_LINE;
using stm32::PORT_A;
using stm32::PORT_B;
using stm32::PORT_C;

namespace {

constexpr uint32_t MHZ = 1000000;

// name, bus index, device number, chip select, mode, low speed, high speed.
const SPIDesc BOARD_TABLE[SPIDeviceManager::NUM_DEVICES] = {
    {"bmi270", 0, 1, PAL_LINE(PORT_B, 4), 3, 10 * MHZ, 10 * MHZ, {}, {}},
    {"icm42688", 1, 1, PAL_LINE(PORT_C, 3), 3, 2 * MHZ, 16 * MHZ, {}, {}},
    {"bmp280", 1, 2, PAL_LINE(PORT_B, 12), 3, 1 * MHZ, 8 * MHZ, {}, {}},
    {"lps22h", 0, 2, PAL_LINE(PORT_A, 4), 3, 1 * MHZ, 10 * MHZ, {}, {}},
    {"sdcard", 2, 1, PAL_LINE(PORT_C, 13), 0, 400000, 25 * MHZ, {}, {}},
};

} // namespace

SPIDeviceManager::SPIDeviceManager(PortServices &services) : _services(services)
{
    for (uint8_t i = 0; i < NUM_DEVICES; i++) {
        // The rows are copied because callbacks are stored in them at run time, while BOARD_TABLE
        // is const.
        _table[i] = BOARD_TABLE[i];
    }
}

SPIDeviceManager::~SPIDeviceManager()
{
    while (_buses) {
        // next is read before the bus that holds it is deleted.
        SPIBus *next = _buses->next;
        delete _buses;
        _buses = next;
    }
}

SPIDesc *SPIDeviceManager::row(const char *name)
{
    if (name == nullptr) {
        return nullptr;
    }
    for (SPIDesc &d : _table) {
        if (strcmp(d.name, name) == 0) {
            return &d;
        }
    }
    return nullptr;
}

const SPIDesc *SPIDeviceManager::find_desc(const char *name) const
{
    return const_cast<SPIDeviceManager *>(this)->row(name);
}

SPIBus *SPIDeviceManager::find_bus(uint8_t bus_index) const
{
    for (SPIBus *b = _buses; b; b = b->next) {
        if (b->bus_index() == bus_index) {
            return b;
        }
    }
    return nullptr;
}

HK_HAL::OwnPtr<HK_HAL::SPIDevice> SPIDeviceManager::get_device(const char *name)
{
    SPIDesc *desc = row(name);
    if (desc == nullptr) {
        return nullptr;
    }
    SPIBus *bus = find_bus(desc->bus);
    if (bus == nullptr) {
        bus = new (std::nothrow) SPIBus(desc->bus, _services);
        if (bus == nullptr) {
            return nullptr;
        }
        // The bus stays listed even if creating the device below fails, so a later request reuses
        // it.
        bus->next = _buses;
        _buses = bus;
    }
    return HK_HAL::OwnPtr<HK_HAL::SPIDevice>(new (std::nothrow) SPIDevice(*bus, *desc, _services));
}

void SPIDeviceManager::set_register_rw_callback(const char *name, HK_HAL::Device::RegisterRWCb cb)
{
    if (SPIDesc *d = row(name)) {
        // Read by the SPIDevice constructor, so devices that already exist keep the callback they
        // were built with.
        d->register_rw = cb;
    }
}

} // namespace ChibiOS

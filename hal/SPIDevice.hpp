#pragma once
// HK_HAL::SPIDevice: a device on an SPI bus. Adds to Device the full-duplex
// transfer, raw clock pulses (to wake chips that need them) and a clock
// slowdown for long or noisy wiring.

#include "hal/Device.hpp"

namespace HK_HAL {

class SPIDevice : public Device {
public:
    SPIDevice() : Device(BUS_TYPE_SPI) {}

    // Sends and receives len bytes at once; true on success.
    virtual bool transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len) = 0;
    // Clocks len bytes out with chip select released; true on success.
    virtual bool clock_pulse(uint32_t len) = 0;
    // Divides the bus clock by 2^slowdown for this device.
    virtual void set_slowdown(uint8_t slowdown) = 0;
};

} // namespace HK_HAL

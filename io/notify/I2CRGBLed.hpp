#pragma once
// I2CRGBLed: what the I2C LED drivers share: the chip's device on its bus,
// the colour handed from the main thread to the bus thread (three bytes
// and a "changed" flag), and the 20 ms bus callback that writes a changed
// colour through the driver's write_colour.
//
// Context: hw_set_rgb in the main thread; write_colour in the bus thread.
#include <atomic>

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "io/notify/RGBLed.hpp"

class I2CRGBLed : public RGBLed {
public:
    I2CRGBLed(HK_Notify &notify, const Levels &levels, uint8_t bus, uint8_t address);
    // Takes the device, runs the driver's probe under the bus lock with
    // setup_retries, then 1 retry and the 20 ms callback; false when the
    // bus does not exist or the probe fails.
    bool init() override;

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;
    // The chip's set-up, bus lock held; true when the chip answered as it should.
    virtual bool probe() = 0;
    // Writes the colour to the chip, bus thread.
    virtual void write_colour(uint8_t r, uint8_t g, uint8_t b) = 0;
    virtual uint8_t setup_retries() const { return 10; }

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;

private:
    void timer();

    uint8_t _bus;
    uint8_t _address;
    uint8_t _rgb[3] = {};
    std::atomic<bool> _changed{false};
};

#pragma once
// ToshibaLED_I2C: the three-channel LED driver chip at I2C address 0x55
// (400 kHz). Start-up enables its outputs (register 4 = 3) and writes
// them off; a changed colour is written from the chip's bus thread every
// 20 ms as register 1 followed by blue, green and red, each as a 4-bit
// value (the top nibble of the 8-bit level).
//
// Context: init and hw_set_rgb in the main thread; the write in the bus
// thread. The colour crosses over as three bytes and a "changed" flag.
#include <atomic>

#include "hal/I2CDevice.hpp"
#include "hal/OwnPtr.hpp"
#include "io/notify/RGBLed.hpp"

class ToshibaLED_I2C : public RGBLed {
public:
    static constexpr uint8_t ADDRESS = 0x55;
    static constexpr uint8_t REG_PWM0 = 1; // blue, then green, red
    static constexpr uint8_t REG_ENABLE = 4;
    static constexpr uint8_t ENABLE_OUTPUTS = 3;
    static constexpr Levels LEVELS = {0, 255, 128, 17};

    ToshibaLED_I2C(HK_Notify &notify, uint8_t bus);
    bool init() override;

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;

private:
    void timer();

    uint8_t _bus;
    HK_HAL::OwnPtr<HK_HAL::I2CDevice> _dev;
    uint8_t _rgb[3] = {};
    std::atomic<bool> _changed{false};
};

#pragma once
// For test programs that use a bus device (whose base class reaches `hal`)
// but no driver of the HAL object: a HAL with every driver null. Include
// this in exactly one source file of the test program.

#include "hal/HAL.hpp"
#include "hal/UARTDriver.hpp"

namespace null_hal {

class NullHAL : public HK_HAL::HAL {
public:
    NullHAL()
        : HAL(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr, nullptr, SERIALS)
    {
    }
    void run(int, char *const[], Callbacks *) const override {}

private:
    static HK_HAL::UARTDriver *const SERIALS[NUM_SERIAL_PORTS];
};

inline HK_HAL::UARTDriver *const NullHAL::SERIALS[NUM_SERIAL_PORTS] = {};

inline NullHAL &instance()
{
    static NullHAL h;
    return h;
}

} // namespace null_hal

HK_HAL::HAL &HK_HAL::get_HAL_mutable()
{
    return null_hal::instance();
}

const HK_HAL::HAL &HK_HAL::get_HAL()
{
    return null_hal::instance();
}

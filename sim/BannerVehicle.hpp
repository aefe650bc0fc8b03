// BannerVehicle: the stand-in for the vehicle code that halvark-sim runs on
// the booted board until the vehicle's own setup and loop are wired in. Its
// setup() prints the start-up banner on the console ("Init" with the
// firmware string, then the free RAM); its loop() only sleeps, so the board's
// service threads, serial ports and console run around it.
#pragma once

#include "hal/HAL.hpp"

#include <cstdint>

namespace sim {

class BannerVehicle : public HK_HAL::HAL::Callbacks
{
public:
    // Virtual time one pass of the stand-in loop sleeps.
    static constexpr uint32_t LOOP_SLEEP_MS = 20;

    void setup() override;
    void loop() override;
};

} // namespace sim

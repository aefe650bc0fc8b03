#pragma once
// MainThreadStall: the simulator's way to stall the firmware's main thread
// from outside, for trying the reset path (HALVARK_SIM_STALL_S). It sits
// between the board and the vehicle's callbacks: setup() prints the
// chip's last reset cause (and, after a watchdog reset, what the previous
// run left in the persistent data), then runs the vehicle's; loop() runs
// the vehicle's and, once stall_after_s of virtual time has passed (never
// after a watchdog reset, so the board comes back and stays up), stops
// returning: the watchdog then resets the board.
//
// The vehicle is borrowed and outlives this object. Main thread.

#include "hal/HAL.hpp"

namespace sim {

class MainThreadStall : public HK_HAL::HAL::Callbacks {
public:
    // stall_after_s <= 0: never stalls.
    MainThreadStall(HK_HAL::HAL::Callbacks &vehicle, float stall_after_s)
        : _vehicle(vehicle), _stall_after_s(stall_after_s)
    {
    }
    void setup() override;
    void loop() override;

private:
    HK_HAL::HAL::Callbacks &_vehicle;
    float _stall_after_s;
    bool _stall_allowed = false;
};

} // namespace sim

#pragma once
// MainThreadStall: the simulator's way to stall the firmware's main thread
// from outside, for trying the reset path (HALVARK_SIM_STALL_S). It sits
// between the board and the vehicle's callbacks: setup() prints the
// chip's last reset cause (and, after a watchdog reset, what the previous
// run left in the persistent data), then runs the vehicle's; loop() runs
// the vehicle's and, once stall_after_s of virtual time has passed (never
// after a watchdog reset, so the board comes back and stays up), stops
// returning: the watchdog then resets the board. It also carries a
// scenario script's arm and disarm requests to the main thread, where the
// handler runs them between loops.
//
// The vehicle is borrowed and outlives this object. Main thread.

#include "hal/HAL.hpp"

#include <atomic>
#include <functional>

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

    // The handler of arm requests (main thread, between loops).
    void set_arm_handler(std::function<void(bool)> handler) { _arm_handler = std::move(handler); }
    // Any context (the script's kernel events): arm (true) or disarm at the
    // end of the current loop; a later request replaces a pending one.
    void request_arm(bool armed) { _arm_request.store(armed ? 1 : 0); }

private:
    HK_HAL::HAL::Callbacks &_vehicle;
    float _stall_after_s;
    bool _stall_allowed = false;
    std::function<void(bool)> _arm_handler;
    std::atomic<int8_t> _arm_request{-1}; // -1 none, 0 disarm, 1 arm
};

} // namespace sim

#pragma once
// HK_CompassLinks: the vehicle's side of the compass front end's seams:
// the armed state (the HAL's soft-armed flag) and battery 0's current for
// motor compensation by current. The estimator's location and the
// DroneCAN probe have no provider yet (the estimator and CAN code install
// theirs): no location, no DroneCAN module.
//
// Context: the armed state from the main thread, the current from the
// compass drivers' bus threads (a float read without a lock).

#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/compass/HK_CompassNeighbours.hpp"

class HK_CompassLinks final : public HK_CompassNeighbours {
public:
    // battery is borrowed and must outlive the links.
    explicit HK_CompassLinks(const HK_BattMonitor &battery) : _battery(battery) {}

    bool armed() const override;
    bool battery_current_a(float &current_a) const override;

private:
    const HK_BattMonitor &_battery;
};

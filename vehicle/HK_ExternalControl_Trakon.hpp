#pragma once
// HK_ExternalControl_Trakon: an outside controller's velocity and yaw-rate
// demand becomes a Guided turn-rate-and-speed target (the forward part of
// the velocity as the speed). Only in a guided mode while armed.

#include "vehicle/HK_ExternalControl.hpp"

class Trakon;

class HK_ExternalControl_Trakon : public HK_ExternalControl {
public:
    // vehicle is borrowed and outlives this object.
    explicit HK_ExternalControl_Trakon(Trakon &vehicle) : _vehicle(vehicle) {}

    bool set_linear_velocity_and_yaw_rate(const Vector3<float> &velocity_NED,
                                          float yaw_rate_rad_s) override;
    // The current mode is a guided one and the vehicle is armed.
    bool ready_for_external_control() const;

private:
    Trakon &_vehicle;
};

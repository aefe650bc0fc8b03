#pragma once
// VT_WPNav_OA: the navigator the vehicle builds, with the place where an
// object-avoidance path planner will steer it around obstacles. No planner
// is hosted: every call passes straight to VT_WPNav, and avoidance is
// never active (the reported origin, destination and bearing are the
// navigator's own).

#include "vehicle/control/VT_WPNav.hpp"

class VT_WPNav_OA : public VT_WPNav {
public:
    using VT_WPNav::VT_WPNav;

    void update(float dt_s) override;
    bool set_desired_location(const Location &destination, Location next = Location()) override;
    bool reached_destination() const override;
    Location get_oa_origin() const override;
    Location get_oa_destination() const override;
    float oa_wp_bearing_cd() const override;

    bool oa_active() const { return _oa_active; }

private:
    bool _oa_active = false;
};

#pragma once
// VT_WPNav_OA: the navigator the vehicle builds, steered around fences and
// obstacles by the path planner (HK_OAPathPlanner). Every update asks the
// planner (when one is hosted and OA_TYPE is non-zero) for the leg the
// mode set and drives where it says:
//   - not required: the leg itself (back to the real destination when a
//     detour was active);
//   - processing or error: an accel-limited stop (the detour, when one was
//     active, stays remembered);
//   - success from BendyRuler: the new point as a fast-updating target;
//     from Dijkstra: the new point as a leg of its own (no next point).
// While a detour is active reached_destination() is false, and the origin,
// destination and bearing reported are the detour's.
// Main thread.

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
    // Follows a successful answer; false when the answer cannot be driven
    // (an internal error has been raised).
    bool follow(uint8_t planner_used, const Location &oa_origin, const Location &oa_destination);

    bool _oa_active = false;
    // The leg the mode set, kept while a detour is driven.
    Location _origin_oabak;
    Location _destination_oabak;
    Location _next_destination_oabak;
    // The detour's leg.
    Location _oa_origin;
    Location _oa_destination;
    float _oa_wp_bearing_cd = 0.0f;
};

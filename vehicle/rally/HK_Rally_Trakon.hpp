#pragma once
// HK_Rally_Trakon: the vehicle's rally points. A point is usable when the
// geofence allows it as a destination (every point while there is no
// fence object).

#include "vehicle/fence/QV_Fence.hpp"
#include "vehicle/rally/HK_Rally.hpp"

class HK_Rally_Trakon : public HK_Rally {
public:
    using HK_Rally::HK_Rally;
    bool is_valid(const Location &rally_point) const override
    {
        const QV_Fence *fence = HK::fence();
        return fence == nullptr || fence->check_destination_within_fence(rally_point);
    }
};

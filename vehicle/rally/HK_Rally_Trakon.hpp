#pragma once
// HK_Rally_Trakon: the vehicle's rally points. A point is usable when the
// geofence allows it as a destination; no fence is hosted, so every point
// is.

#include "vehicle/rally/HK_Rally.hpp"

class HK_Rally_Trakon : public HK_Rally {
public:
    using HK_Rally::HK_Rally;
    bool is_valid(const Location &rally_point) const override
    {
        (void)rally_point;
        return true;
    }
};

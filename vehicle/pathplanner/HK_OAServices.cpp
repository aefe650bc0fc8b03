/*
 * Converts between global locations and centimetre offsets from the snapshot's estimator origin;
 * the Location calls work in metres, hence the factors 100 and 0.01.
 */
#include "vehicle/pathplanner/HK_OAServices.hpp"

bool HK_OAContext::to_origin_cm(const Location &loc, Vector2<float> &out_cm) const
{
    if (!have_origin) {
        return false;
    }
    out_cm = ekf_origin.get_distance_NE(loc) * 100.0f;
    return true;
}

Location HK_OAContext::from_origin_cm(const Vector2<float> &offset_cm,
                                      const Location &alt_from) const
{
    Location loc = ekf_origin;
    loc.offset(offset_cm.x * 0.01f, offset_cm.y * 0.01f);
    Location out = alt_from;
    out.lat = loc.lat;
    out.lng = loc.lng;
    return out;
}

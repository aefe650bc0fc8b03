/*
 * Evaluates the dipole formula in earth-centred axes, then projects the result onto north, east
 * and down at the place to get intensity, declination and inclination.
 */
#include "sim/world/DipoleMagField.hpp"

#include "sim/SimConstants.hpp"
#include "sim/world/Vec3.hpp"

#include <cmath>

namespace sim {

namespace {

// Unit vector from the earth's centre through lat, lon (spherical earth).
Vec3 radial(double lat_rad, double lon_rad)
{
    return {std::cos(lat_rad) * std::cos(lon_rad), std::cos(lat_rad) * std::sin(lon_rad),
            std::sin(lat_rad)};
}

} // namespace

bool DipoleMagField::field(double lat_deg, double lon_deg, double &intensity_gauss,
                           double &declination_deg, double &inclination_deg) const
{
    const double lat = lat_deg * DEG_TO_RAD;
    const double lon = lon_deg * DEG_TO_RAD;
    const Vec3 r = radial(lat, lon);
    // Negated because the axis points away from the north geomagnetic pole. At that pole r = -m,
    // so b = -2 r B0: straight down, at 0.6 gauss with the defaults.
    const Vec3 m = -radial(_params.pole_lat_deg * DEG_TO_RAD, _params.pole_lon_deg * DEG_TO_RAD);
    const Vec3 b = (r * (3.0 * m.dot(r)) - m) * _params.equator_gauss;

    // Earth-centred axes to north, east, down at the place.
    const Vec3 north{-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
    const Vec3 east{-std::sin(lon), std::cos(lon), 0.0};
    const double bn = b.dot(north);
    const double be = b.dot(east);
    // r points up, so the down component is its negative; inclination is therefore positive where
    // the field dips into the ground.
    const double bd = -b.dot(r);

    intensity_gauss = b.length();
    declination_deg = std::atan2(be, bn) / DEG_TO_RAD;
    inclination_deg = std::atan2(bd, std::hypot(bn, be)) / DEG_TO_RAD;
    return true;
}

} // namespace sim

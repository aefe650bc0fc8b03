// Positions on the WGS-84 ellipsoid: moving a geodetic position by a
// velocity, and the local north-east-down offset between two positions.
//
// The World integrates the vehicle's latitude and longitude with the
// ellipsoid's radii of curvature, so a long run keeps to the ellipsoid;
// sensor models (GPS) read that position. Altitudes are heights above the
// ellipsoid, which the simulator takes as mean sea level.
#pragma once

#include "sim/world/Vec3.hpp"

namespace sim {

struct Geodetic {
    double lat_rad = 0.0;
    double lon_rad = 0.0;
    double alt_m = 0.0;
};

class Wgs84 {
public:
    static constexpr double A_M = 6378137.0;         // semi-major axis
    static constexpr double F = 1.0 / 298.257223563; // flattening
    static constexpr double E2 = F * (2.0 - F);      // first eccentricity squared

    // Meridian (north-south) and prime-vertical (east-west) radii of
    // curvature at latitude lat_rad.
    static double meridian_radius_m(double lat_rad);
    static double prime_vertical_radius_m(double lat_rad);

    // p moved by velocity_ned_m_s over dt_s. Longitude wraps to -pi..pi.
    // At the poles the longitude rate is unbounded; the latitude is kept
    // within +-(pi/2 - 1e-9) so the result stays finite.
    static Geodetic advance(const Geodetic &p, const Vec3 &velocity_ned_m_s, double dt_s);

    // Earth-centred, earth-fixed coordinates of p.
    static Vec3 to_ecef(const Geodetic &p);

    // Where p lies from origin, in origin's north-east-down tangent frame.
    static Vec3 ned_between(const Geodetic &origin, const Geodetic &p);
};

} // namespace sim

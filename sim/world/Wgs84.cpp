/*
 * Moves geodetic positions over the ellipsoid and turns pairs of them into local offsets.
 * advance() takes one explicit step with the radii at the starting latitude; ned_between()
 * converts both points with to_ecef() and projects their difference onto the origin's axes.
 * Nothing here keeps state.
 */
#include "sim/world/Wgs84.hpp"

#include "sim/SimConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr double MAX_LAT_RAD = PI / 2.0 - 1e-9;
} // namespace

double Wgs84::meridian_radius_m(double lat_rad)
{
    const double s = std::sin(lat_rad);
    const double w = 1.0 - E2 * s * s;
    return A_M * (1.0 - E2) / (w * std::sqrt(w));
}

double Wgs84::prime_vertical_radius_m(double lat_rad)
{
    const double s = std::sin(lat_rad);
    return A_M / std::sqrt(1.0 - E2 * s * s);
}

Geodetic Wgs84::advance(const Geodetic &p, const Vec3 &v, double dt_s)
{
    // The two radii of curvature as meridian_radius_m() and
    // prime_vertical_radius_m() give them, from one sine of the latitude
    // (this runs every physics step).
    const double s = std::sin(p.lat_rad);
    const double w = 1.0 - E2 * s * s;
    const double meridian_m = A_M * (1.0 - E2) / (w * std::sqrt(w));
    const double prime_vertical_m = A_M / std::sqrt(w);
    Geodetic out;
    out.lat_rad =
        std::clamp(p.lat_rad + v.x / (meridian_m + p.alt_m) * dt_s, -MAX_LAT_RAD, MAX_LAT_RAD);
    // Radius of the parallel at the starting latitude: at 60 degrees it is about half the
    // equator's, so a metre east turns the longitude twice as far. The latitude clamp on the
    // previous result keeps this divisor above zero.
    const double east_radius = (prime_vertical_m + p.alt_m) * std::cos(p.lat_rad);
    // Near a pole one step can wind the longitude round many times.
    out.lon_rad = std::remainder(p.lon_rad + v.y / east_radius * dt_s, 2.0 * PI);
    // v.z points down, so a climb has a negative v.z and raises the altitude.
    out.alt_m = p.alt_m - v.z * dt_s;
    return out;
}

Vec3 Wgs84::to_ecef(const Geodetic &p)
{
    const double n = prime_vertical_radius_m(p.lat_rad);
    const double c = std::cos(p.lat_rad);
    return {(n + p.alt_m) * c * std::cos(p.lon_rad), (n + p.alt_m) * c * std::sin(p.lon_rad),
            (n * (1.0 - E2) + p.alt_m) * std::sin(p.lat_rad)};
}

Vec3 Wgs84::ned_between(const Geodetic &origin, const Geodetic &p)
{
    const Vec3 d = to_ecef(p) - to_ecef(origin);
    const double sl = std::sin(origin.lat_rad), cl = std::cos(origin.lat_rad);
    const double so = std::sin(origin.lon_rad), co = std::cos(origin.lon_rad);
    // At latitude 0, longitude 0 these are (0, 0, 1), (0, 1, 0) and (-1, 0, 0).
    const Vec3 north{-sl * co, -sl * so, cl};
    const Vec3 east{-so, co, 0.0};
    const Vec3 down{-cl * co, -cl * so, -sl};
    return {d.dot(north), d.dot(east), d.dot(down)};
}

} // namespace sim

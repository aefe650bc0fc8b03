/*
 * Answers distance and height queries against flat ground, boxes and walls. range() takes the
 * smallest of the ground, hit_box() and hit_wall() distances; a miss is infinity, so a plain
 * minimum combines them. Since z points down, an obstacle's top is _ground_z_m minus its height.
 * Distances count lengths of the direction vector, so they are metres only when it is a unit
 * vector.
 */
#include "sim/world/Scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
// Rays closer to parallel than this miss a plane.
constexpr double PARALLEL = 1e-12;
} // namespace

double Scene::surface_height_m(double north_m, double east_m) const
{
    double top = -_ground_z_m;
    for (const Box &b : _boxes) {
        if (std::fabs(north_m - b.north_m) <= b.size_n_m * 0.5 &&
            std::fabs(east_m - b.east_m) <= b.size_e_m * 0.5) {
            // Overlapping boxes do not stack; the highest top wins. At depth 3 a box 1 high gives
            // -2.
            top = std::max(top, -_ground_z_m + b.height_m);
        }
    }
    return top;
}

double Scene::hit_box(const Box &b, const Vec3 &o, const Vec3 &d) const
{
    // Slab test over the box's three extents (z down: top at ground - height).
    const double lo[3] = {b.north_m - b.size_n_m * 0.5, b.east_m - b.size_e_m * 0.5,
                          _ground_z_m - b.height_m};
    const double hi[3] = {b.north_m + b.size_n_m * 0.5, b.east_m + b.size_e_m * 0.5, _ground_z_m};
    const double org[3] = {o.x, o.y, o.z};
    const double dir[3] = {d.x, d.y, d.z};
    // Starting at 0 rejects boxes behind the origin, and an origin inside a box gives distance 0.
    double t_near = 0.0;
    double t_far = INF;
    for (int i = 0; i < 3; i++) {
        // A ray parallel to this pair of faces either stays between them, leaving the interval
        // unchanged, or misses the box; dividing by its component would be meaningless.
        if (std::fabs(dir[i]) < PARALLEL) {
            if (org[i] < lo[i] || org[i] > hi[i]) {
                return INF;
            }
            continue;
        }
        double t1 = (lo[i] - org[i]) / dir[i];
        double t2 = (hi[i] - org[i]) / dir[i];
        if (t1 > t2) {
            // A ray heading towards lower coordinates meets the high face first.
            std::swap(t1, t2);
        }
        t_near = std::max(t_near, t1);
        t_far = std::min(t_far, t2);
        if (t_near > t_far) {
            return INF;
        }
    }
    return t_near;
}

double Scene::hit_wall(const Wall &w, const Vec3 &o, const Vec3 &d) const
{
    // The wall's vertical plane through its two ends.
    const double sn = w.n2_m - w.n1_m;
    const double se = w.e2_m - w.e1_m;
    const double len = std::hypot(sn, se);
    // A wall whose ends coincide has no direction to build a normal from.
    if (len <= 0.0) {
        return INF;
    }
    const double nn = -se / len; // the plane's normal (horizontal)
    const double ne = sn / len;
    const double denom = d.x * nn + d.y * ne;
    if (std::fabs(denom) < PARALLEL) {
        return INF;
    }
    const double t = ((w.n1_m - o.x) * nn + (w.e1_m - o.y) * ne) / denom;
    if (t < 0.0) {
        return INF;
    }
    const Vec3 p = o + d * t;
    // Fraction of the way from the first end to the second: 1 m along a 4 m wall is 1 x 4 / 16 =
    // 0.25.
    const double along = ((p.x - w.n1_m) * sn + (p.y - w.e1_m) * se) / (len * len);
    if (along < 0.0 || along > 1.0 || p.z > _ground_z_m || p.z < _ground_z_m - w.height_m) {
        return INF;
    }
    return t;
}

double Scene::range(const Vec3 &origin, const Vec3 &dir, double max_m) const
{
    double best = INF;
    // Level and rising rays never reach the ground plane from above.
    if (dir.z > PARALLEL) {
        const double t = (_ground_z_m - origin.z) / dir.z;
        if (t >= 0.0) {
            best = t;
        }
    }
    for (const Box &b : _boxes) {
        best = std::min(best, hit_box(b, origin, dir));
    }
    for (const Wall &w : _walls) {
        best = std::min(best, hit_wall(w, origin, dir));
    }
    return best <= max_m ? best : INF;
}

} // namespace sim

// Scene: the surfaces around the vehicle that a rangefinder can see.
//
// - Ground: flat, at the home altitude (z = 0 in the north-east-down frame
//   from home). For a boat the waterline is at z = 0 and the bottom lies at
//   a set depth below it (set_depth), so a down-facing sounder reads the
//   water's depth.
// - Boxes: axis-aligned blocks standing on the ground (or the bottom),
//   given by their centre, size along north and east and height. They
//   raise the ground under them and block horizontal rays.
// - Walls: vertical panels between two points on the ground, of a height.
//
// range() casts a ray from a point along a direction to the first surface;
// nothing within the given reach is infinity (the device's "no target").
// Surfaces are added at any time (the scenario script's box, wall and
// depth lines). Kernel context and the main() set-up only: one timeline,
// no locking.
#pragma once

#include "sim/world/Vec3.hpp"

#include <vector>

namespace sim {

class Scene {
public:
    struct Box {
        double north_m, east_m;    // centre
        double size_n_m, size_e_m; // extent
        double height_m;
    };
    struct Wall {
        double n1_m, e1_m, n2_m, e2_m;
        double height_m;
    };

    // Depth of the bottom below the waterline, m (0: the ground at home).
    void set_depth(double depth_m) { _ground_z_m = depth_m > 0.0 ? depth_m : 0.0; }
    double ground_z_m() const { return _ground_z_m; }
    void add_box(const Box &b) { _boxes.push_back(b); }
    void add_wall(const Wall &w) { _walls.push_back(w); }

    // Distance from origin (NED, m) along dir (unit vector) to the first
    // surface within max_m; +infinity when none is.
    double range(const Vec3 &origin, const Vec3 &dir, double max_m) const;
    // Height of the surface under the point (north, east) above z = 0:
    // minus the bottom's depth, plus a box's height.
    double surface_height_m(double north_m, double east_m) const;

private:
    double hit_box(const Box &b, const Vec3 &o, const Vec3 &d) const;
    double hit_wall(const Wall &w, const Vec3 &o, const Vec3 &d) const;

    double _ground_z_m = 0.0;
    std::vector<Box> _boxes;
    std::vector<Wall> _walls;
};

} // namespace sim

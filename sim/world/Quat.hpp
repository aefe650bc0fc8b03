// Unit quaternion (scalar first) giving the rotation from the body frame
// (forward-right-down) to the earth frame (north-east-down).
//
// Built from 3-2-1 Euler angles (yaw, then pitch, then roll), as the
// firmware's own attitude convention; rotate() takes a body vector to the
// earth frame and rotate_inverse() an earth vector to the body frame.
#pragma once

#include "sim/world/Vec3.hpp"

#include <cmath>

namespace sim {

struct Quat {
    double w = 1.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    static Quat from_euler(double roll_rad, double pitch_rad, double yaw_rad)
    {
        const double cr = std::cos(roll_rad * 0.5), sr = std::sin(roll_rad * 0.5);
        const double cp = std::cos(pitch_rad * 0.5), sp = std::sin(pitch_rad * 0.5);
        const double cy = std::cos(yaw_rad * 0.5), sy = std::sin(yaw_rad * 0.5);
        return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy,
                cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy};
    }

    // Body-frame vector v expressed in the earth frame.
    Vec3 rotate(const Vec3 &v) const
    {
        const Vec3 q{x, y, z};
        const Vec3 t = q.cross(v) * 2.0;
        return v + t * w + q.cross(t);
    }

    // Earth-frame vector v expressed in the body frame.
    Vec3 rotate_inverse(const Vec3 &v) const
    {
        const Vec3 q{-x, -y, -z};
        const Vec3 t = q.cross(v) * 2.0;
        return v + t * w + q.cross(t);
    }
};

} // namespace sim

// Three-component vector of doubles for the simulator's world.
//
// The world model keeps its state in double precision (positions on the
// ellipsoid need it); the firmware's own float vectors are not used here so
// that the physics stays independent of the code it exercises. Plain value
// type: copy freely.
#pragma once

#include <cmath>

namespace sim {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    constexpr Vec3() = default;
    constexpr Vec3(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}

    constexpr Vec3 operator+(const Vec3 &o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(const Vec3 &o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const { return {-x, -y, -z}; }
    constexpr Vec3 operator*(double k) const { return {x * k, y * k, z * k}; }
    Vec3 &operator+=(const Vec3 &o)
    {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    constexpr double dot(const Vec3 &o) const { return x * o.x + y * o.y + z * o.z; }
    constexpr Vec3 cross(const Vec3 &o) const
    {
        return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x};
    }
    double length() const { return std::sqrt(dot(*this)); }
    double length_xy() const { return std::hypot(x, y); }
};

// Rotates the horizontal components of v by angle_rad about the down axis
// (north-east-down: a positive angle turns north towards east).
// The same with the angle's cosine and sine given, for several vectors
// turned by one angle.
inline Vec3 rotate_z(const Vec3 &v, double c, double s)
{
    return {c * v.x - s * v.y, s * v.x + c * v.y, v.z};
}

inline Vec3 rotate_z(const Vec3 &v, double angle_rad)
{
    return rotate_z(v, std::cos(angle_rad), std::sin(angle_rad));
}

} // namespace sim

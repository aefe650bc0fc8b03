#pragma once
// Vector3: a three-component vector, the value type of all 3-D geometry.
//
// Body-frame vectors are x forward, y right, z down; earth-frame vectors are
// north, east, down. Arithmetic is component-wise; `*` between vectors is
// the dot product and `%` the cross product. Equality and zero tests use
// FLT_EPSILON for floats. rotate(Rotation) applies a fixed sensor or board
// orientation as straight-line permutations and sign changes (the hot path
// of every sensor sample); the user rotations 101 and 102 go to the
// installed HK_CustomRotationHandler.
//
// All members are reentrant value arithmetic; nothing allocates.

#include <cmath>

#include "core/math/HK_Math.hpp"
#include "core/math/HK_VectorLength.hpp"
#include "core/math/Rotation.hpp"
#include "core/math/Vector2.hpp"

template <typename T> class Vector3 {
public:
    T x{};
    T y{};
    T z{};

    constexpr Vector3() = default;
    constexpr Vector3(T x0, T y0, T z0) : x(x0), y(y0), z(z0) {}

    Vector3 operator+(const Vector3 &v) const { return Vector3(x + v.x, y + v.y, z + v.z); }
    Vector3 operator-(const Vector3 &v) const { return Vector3(x - v.x, y - v.y, z - v.z); }
    Vector3 operator-() const { return Vector3(-x, -y, -z); }
    Vector3 operator*(T s) const { return Vector3(x * s, y * s, z * s); }
    Vector3 operator/(T s) const { return Vector3(x / s, y / s, z / s); }
    Vector3 &operator+=(const Vector3 &v)
    {
        x += v.x;
        y += v.y;
        z += v.z;
        return *this;
    }
    Vector3 &operator-=(const Vector3 &v)
    {
        x -= v.x;
        y -= v.y;
        z -= v.z;
        return *this;
    }
    Vector3 &operator*=(T s)
    {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    Vector3 &operator/=(T s)
    {
        x /= s;
        y /= s;
        z /= s;
        return *this;
    }

    // Dot product.
    T operator*(const Vector3 &v) const { return x * v.x + y * v.y + z * v.z; }
    // Cross product.
    Vector3 operator%(const Vector3 &v) const
    {
        return Vector3(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
    }

    bool operator==(const Vector3 &v) const
    {
        return is_equal(x, v.x) && is_equal(y, v.y) && is_equal(z, v.z);
    }
    bool operator!=(const Vector3 &v) const { return !(*this == v); }

    bool is_zero() const { return is_equal(x, T()) && is_equal(y, T()) && is_equal(z, T()); }
    bool is_nan() const { return std::isnan(x) || std::isnan(y) || std::isnan(z); }
    bool is_inf() const { return std::isinf(x) || std::isinf(y) || std::isinf(z); }
    void zero() { x = y = z = T(); }

    T length_squared() const { return x * x + y * y + z * z; }
    float length() const { return sqrtf(static_cast<float>(length_squared())); }
    T distance_squared(const Vector3 &v) const { return (*this - v).length_squared(); }

    // Unit length in place, returning the old length; a zero vector stays
    // zero (and 0 is returned) instead of becoming NaN.
    float normalize() { return HK_VectorLength::normalize(*this); }
    Vector3 normalized() const
    {
        Vector3 v = *this;
        v.normalize();
        return v;
    }
    // The projection of this vector onto v; zero when v is zero.
    Vector3 projected(const Vector3 &v) const { return HK_VectorLength::projected(*this, v); }
    // Scales down to max_length when longer (and at least FLT_EPSILON
    // long); true when it did.
    bool limit_length(float max_length) { return HK_VectorLength::limit_length(*this, max_length); }

    // Angle between this vector and v in [0, pi]; 0 when either is zero.
    float angle(const Vector3 &v) const { return angle_from_dot(*this * v, length() * v.length()); }

    // Moves distance along the bearing (degrees, clockwise from x) in x/y.
    void offset_bearing(float bearing_deg, float distance)
    {
        const float b = bearing_deg * HK_DEG_TO_RAD;
        x += cosf(b) * distance;
        y += sinf(b) * distance;
    }

    // Rotates x and y counter-clockwise by angle_rad; z is kept.
    void rotate_xy(float angle_rad)
    {
        const float cs = cosf(angle_rad);
        const float sn = sinf(angle_rad);
        const float rx = x * cs - y * sn;
        const float ry = x * sn + y * cs;
        x = rx;
        y = ry;
    }

    Vector2<T> xy() const { return Vector2<T>(x, y); }
    Vector3<float> tofloat() const
    {
        return Vector3<float>(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    }

    // Applies rotation r in place. Out-of-range values leave the vector
    // unchanged and raise "bad_rotation".
    void rotate(Rotation r);
    // Undoes rotate(r), user rotations included.
    void rotate_inverse(Rotation r);

    // Distance from this point to the line through a and b (extended past
    // the ends); 0 when a and b coincide.
    float distance_to_segment(const Vector3 &a, const Vector3 &b) const;
    // The point of segment w1-w2 nearest to p; w1 when the segment has no
    // length.
    static Vector3 point_on_line_closest_to_other_point(const Vector3 &w1, const Vector3 &w2,
                                                        const Vector3 &p);
    // Distance from p to the segment w1-w2.
    static float closest_distance_between_line_and_point(const Vector3 &w1, const Vector3 &w2,
                                                         const Vector3 &p);
};

template <typename T> inline Vector3<T> operator*(T s, const Vector3<T> &v)
{
    return v * s;
}

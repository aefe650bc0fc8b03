#pragma once
// Vector2: a two-component vector, the value type of plane geometry.
//
// Vector2<float> carries north/east offsets, rates and polygon vertices in
// metres or centimetres; Vector2<long> carries latitude/longitude pairs in
// 1e-7 degree for the integer polygon test. Arithmetic is component-wise;
// `*` between vectors is the dot product and `%` the 2-D cross product (the
// z of the 3-D one). Equality and zero tests use FLT_EPSILON for floats and
// are exact for integers. Angles are radians.
//
// All members are reentrant value arithmetic; nothing allocates.

#include <cmath>

#include "core/math/HK_Math.hpp"
#include "core/math/HK_VectorLength.hpp"

template <typename T> class Vector2 {
public:
    T x{};
    T y{};

    constexpr Vector2() = default;
    constexpr Vector2(T x0, T y0) : x(x0), y(y0) {}

    Vector2 operator+(const Vector2 &v) const { return Vector2(x + v.x, y + v.y); }
    Vector2 operator-(const Vector2 &v) const { return Vector2(x - v.x, y - v.y); }
    Vector2 operator-() const { return Vector2(-x, -y); }
    Vector2 operator*(T s) const { return Vector2(x * s, y * s); }
    Vector2 operator/(T s) const { return Vector2(x / s, y / s); }
    Vector2 &operator+=(const Vector2 &v)
    {
        x += v.x;
        y += v.y;
        return *this;
    }
    Vector2 &operator-=(const Vector2 &v)
    {
        x -= v.x;
        y -= v.y;
        return *this;
    }
    Vector2 &operator*=(T s)
    {
        x *= s;
        y *= s;
        return *this;
    }
    Vector2 &operator/=(T s)
    {
        x /= s;
        y /= s;
        return *this;
    }

    // Dot product.
    T operator*(const Vector2 &v) const { return x * v.x + y * v.y; }
    // 2-D cross product x1*y2 - x2*y1.
    T operator%(const Vector2 &v) const { return x * v.y - y * v.x; }

    bool operator==(const Vector2 &v) const { return is_equal(x, v.x) && is_equal(y, v.y); }
    bool operator!=(const Vector2 &v) const { return !(*this == v); }

    bool is_zero() const { return is_equal(x, T()) && is_equal(y, T()); }
    bool is_nan() const { return std::isnan(x) || std::isnan(y); }
    bool is_inf() const { return std::isinf(x) || std::isinf(y); }
    void zero() { x = y = T(); }

    T length_squared() const { return x * x + y * y; }
    float length() const { return sqrtf(static_cast<float>(length_squared())); }

    // Unit length in place, returning the old length; a zero vector stays
    // zero (and 0 is returned) instead of becoming NaN.
    float normalize() { return HK_VectorLength::normalize(*this); }
    Vector2 normalized() const
    {
        Vector2 v = *this;
        v.normalize();
        return v;
    }
    // The projection of this vector onto v; zero when v is zero.
    Vector2 projected(const Vector2 &v) const { return HK_VectorLength::projected(*this, v); }
    // Scales down to max_length when longer (and at least FLT_EPSILON
    // long); true when it did.
    bool limit_length(float max_length) { return HK_VectorLength::limit_length(*this, max_length); }

    // Angle between this vector and v in [0, pi]; 0 when either is zero.
    float angle(const Vector2 &v) const { return angle_from_dot(*this * v, length() * v.length()); }

    // Direction of this vector: pi/2 + atan2(-x, y), 0 along +x, pi/2
    // along +y.
    float angle() const { return HK_PI_2 + atan2f(-x, y); }

    // Moves distance along the bearing (degrees, clockwise from x).
    void offset_bearing(float bearing_deg, float distance)
    {
        const float b = bearing_deg * HK_DEG_TO_RAD;
        x += cosf(b) * distance;
        y += sinf(b) * distance;
    }

    // Rotates counter-clockwise by angle_rad.
    void rotate(float angle_rad)
    {
        const float cs = cosf(angle_rad);
        const float sn = sinf(angle_rad);
        const float rx = x * cs - y * sn;
        const float ry = x * sn + y * cs;
        x = rx;
        y = ry;
    }

    // Plane-geometry helpers (segments, circles), on float vectors.
    // The point of segment v-w nearest to p; v when the segment has no length.
    static Vector2 closest_point(const Vector2 &p, const Vector2 &v, const Vector2 &w);
    // The point of the segment from the origin to w nearest to p.
    static Vector2 closest_point(const Vector2 &p, const Vector2 &w);
    // Squared distance from p to the segment origin-w.
    static float closest_distance_between_radial_and_point_squared(const Vector2 &w,
                                                                   const Vector2 &p);
    // Squared and plain distance from p to the segment w1-w2.
    static float closest_distance_between_line_and_point_squared(const Vector2 &w1,
                                                                 const Vector2 &w2,
                                                                 const Vector2 &p);
    static float closest_distance_between_line_and_point(const Vector2 &w1, const Vector2 &w2,
                                                         const Vector2 &p);
    // The smallest squared distance from an end of either segment to the
    // other segment. Crossing segments are not detected.
    static float closest_distance_between_lines_squared(const Vector2 &a1, const Vector2 &a2,
                                                        const Vector2 &b1, const Vector2 &b2);
    // True with the crossing point in out when segments s1 and s2 cross;
    // parallel and collinear segments never do. out is untouched on false.
    static bool segment_intersection(const Vector2 &s1a, const Vector2 &s1b, const Vector2 &s2a,
                                     const Vector2 &s2b, Vector2 &out);
    // True when segment sa-sb meets the circle, with out the meeting point
    // of the larger root when it lies on the segment, else of the smaller:
    // the far crossing of a segment that passes through, the exit point of
    // one that starts inside. Zero-length segments and NaN give false.
    static bool circle_segment_intersection(const Vector2 &sa, const Vector2 &sb,
                                            const Vector2 &centre, float radius, Vector2 &out);
};

template <typename T> inline Vector2<T> operator*(T s, const Vector2<T> &v)
{
    return v * s;
}

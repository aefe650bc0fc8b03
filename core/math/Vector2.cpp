/*
 * Solves plane problems on segments and circles by writing a point as start plus t times direction
 * and testing t against 0 to 1. The distance functions all reduce to the nearest-point search on
 * one segment and stay squared until a plain distance is asked for. The two intersection tests
 * solve for t directly and write their output only on success.
 */
#include "core/math/Vector2.hpp"

#include <initializer_list>

template <typename T>
Vector2<T> Vector2<T>::closest_point(const Vector2 &p, const Vector2 &v, const Vector2 &w)
{
    const Vector2 vw = w - v;
    const float l2 = vw.length_squared();
    // A segment this short has no usable direction, and dividing by l2 could blow up.
    if (l2 < FLT_EPSILON) {
        return v;
    }
    // t is the projection of p onto the segment as a fraction of its length. For v = (0, 0), w =
    // (4, 0), p = (1, 3), t is 4 / 16 = 0.25, giving (1, 0).
    const float t = ((p - v) * vw) / l2;
    if (t <= 0.0f) {
        return v;
    }
    if (t >= 1.0f) {
        return w;
    }
    return v + vw * t;
}

template <typename T> Vector2<T> Vector2<T>::closest_point(const Vector2 &p, const Vector2 &w)
{
    return closest_point(p, Vector2(), w);
}

template <typename T>
float Vector2<T>::closest_distance_between_radial_and_point_squared(const Vector2 &w,
                                                                    const Vector2 &p)
{
    return (closest_point(p, w) - p).length_squared();
}

template <typename T>
float Vector2<T>::closest_distance_between_line_and_point_squared(const Vector2 &w1,
                                                                  const Vector2 &w2,
                                                                  const Vector2 &p)
{
    return (closest_point(p, w1, w2) - p).length_squared();
}

template <typename T>
float Vector2<T>::closest_distance_between_line_and_point(const Vector2 &w1, const Vector2 &w2,
                                                          const Vector2 &p)
{
    return sqrtf(closest_distance_between_line_and_point_squared(w1, w2, p));
}

template <typename T>
float Vector2<T>::closest_distance_between_lines_squared(const Vector2 &a1, const Vector2 &a2,
                                                         const Vector2 &b1, const Vector2 &b2)
{
    // Segments that do not cross are closest at an end of one of them, so four end-to-segment
    // distances suffice. A unit cross from (-1, 0) to (1, 0) and (0, -1) to (0, 1) yields 1, not
    // 0.
    const float d[4] = {
        closest_distance_between_line_and_point_squared(b1, b2, a1),
        closest_distance_between_line_and_point_squared(b1, b2, a2),
        closest_distance_between_line_and_point_squared(a1, a2, b1),
        closest_distance_between_line_and_point_squared(a1, a2, b2),
    };
    float smallest = d[0];
    for (float v : d) {
        smallest = v < smallest ? v : smallest;
    }
    return smallest;
}

template <typename T>
bool Vector2<T>::segment_intersection(const Vector2 &s1a, const Vector2 &s1b, const Vector2 &s2a,
                                      const Vector2 &s2b, Vector2 &out)
{
    const Vector2 r1 = s1b - s1a;
    const Vector2 r2 = s2b - s2a;
    const Vector2 d = s2a - s1a;
    const float den = r1 % r2;
    if (::is_zero(den)) {
        // Parallel or collinear: never counted as crossing.
        return false;
    }
    // Solves s1a + r1 * t = s2a + r2 * u; crossing with either direction removes one unknown. With
    // r1 = (4, 0), r2 = (0, 4) and d = (1, -2), den is 16, u is 0.5 and t is 0.25. Both ranges
    // include their ends, so touching counts.
    const float u = (d % r1) / den;
    const float t = (d % r2) / den;
    if (u >= 0.0f && u <= 1.0f && t >= 0.0f && t <= 1.0f) {
        out = s1a + r1 * t;
        return true;
    }
    return false;
}

template <typename T>
bool Vector2<T>::circle_segment_intersection(const Vector2 &sa, const Vector2 &sb,
                                             const Vector2 &centre, float radius, Vector2 &out)
{
    const Vector2 d = sb - sa;
    const Vector2 f = sa - centre;
    const float a = d * d;
    if (a < FLT_EPSILON) {
        return false;
    }
    const float b = 2.0f * (f * d);
    const float c = f * f - radius * radius;
    const float discriminant = b * b - 4.0f * a * c;
    // NaN compares false with everything, so the sign test alone would let it through to the
    // square root.
    if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(discriminant) ||
        discriminant < 0.0f) {
        return false;
    }
    const float root = sqrtf(discriminant);
    const float t1 = (-b + root) / (2.0f * a);
    const float t2 = (-b - root) / (2.0f * a);
    // The larger root comes first because a is positive. From (-2, 0) to (2, 0) through a unit
    // circle at the origin, the roots are 0.75 and 0.25, so out is (1, 0). A segment wholly inside
    // has both roots out of range and yields false.
    for (float t : {t1, t2}) {
        if (t >= 0.0f && t <= 1.0f) {
            out = sa + d * t;
            return true;
        }
    }
    return false;
}

template class Vector2<float>;

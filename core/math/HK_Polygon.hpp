#pragma once
// Polygon tests for fences, avoidance and path planning.
//
// A polygon is an array of vertices (Vector2<float> in metres or
// centimetres north/east, or Vector2 of 32-bit integers for latitude and
// longitude in 1e-7 degree) with a count. It is complete (closed) when it
// has more than 3 entries and the last equals the first; the closing
// duplicate is then ignored. Vertex counts are unsigned 32-bit, so any
// polygon a caller can hold is handled whole.
//
// Reentrant, no allocation, no lock.

#include <cstdint>
#include <type_traits>

#include "core/math/Vector2.hpp"

// True when V has more than 3 entries and the last equals the first
// (within FLT_EPSILON for floats, exactly for integers).
template <typename T> bool Polygon_complete(const Vector2<T> *V, uint32_t n)
{
    return n > 3 && V[0] == V[n - 1];
}

// True when P lies outside polygon V (n entries, closed or not); an empty
// polygon has everything outside. A crossing-number test without division:
// a point exactly on an edge's level follows the half-open rule of the
// P.y < V.y comparisons. Integer polygons use 64-bit products.
template <typename T> bool Polygon_outside(const Vector2<T> &P, const Vector2<T> *V, uint32_t n)
{
    using D = typename std::conditional<std::is_integral<T>::value, int64_t, float>::type;
    if (Polygon_complete(V, n)) {
        n--;
    }
    bool outside = true;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t j = i + 1 < n ? i + 1 : 0;
        if ((P.y < V[i].y) == (P.y < V[j].y)) {
            continue;
        }
        const D dx1 = D(P.x) - D(V[i].x);
        const D dx2 = D(V[j].x) - D(V[i].x);
        const D dy1 = D(P.y) - D(V[i].y);
        const D dy2 = D(V[j].y) - D(V[i].y);
        const int8_t m1 = int8_t((dx1 < 0 ? -1 : 1) * (dy2 < 0 ? -1 : 1));
        const int8_t m2 = int8_t((dx2 < 0 ? -1 : 1) * (dy1 < 0 ? -1 : 1));
        // The products are only needed when the signs tie.
        bool crossed;
        if (dy2 < 0) {
            crossed = m1 > m2 || (m1 == m2 && dx1 * dy2 > dx2 * dy1);
        } else {
            crossed = m1 < m2 || (m1 == m2 && dx1 * dy2 < dx2 * dy1);
        }
        if (crossed) {
            outside = !outside;
        }
    }
    return outside;
}

// True when segment p1-p2 crosses an edge of polygon V; out is the crossing
// nearest p1 (untouched when there is none).
bool Polygon_intersects(const Vector2<float> *V, uint32_t n, const Vector2<float> &p1,
                        const Vector2<float> &p2, Vector2<float> &out);

// When segment p1-p2 crosses polygon V: minus the distance from the crossing
// nearest p1 to p2. Otherwise the smallest distance between the segment and
// the consecutive vertex pairs V[0]-V[1] ... V[n-2]-V[n-1] (closed only if
// the caller passes it closed); sqrt(FLT_MAX) with fewer than two vertices.
float Polygon_closest_distance_line(const Vector2<float> *V, uint32_t n, const Vector2<float> &p1,
                                    const Vector2<float> &p2);

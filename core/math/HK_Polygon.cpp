/*
 * Finds where a segment first crosses a polygon and how far the two are apart. The distance
 * function asks Polygon_intersects() first and measures edge by edge only when there is no
 * crossing, so the sign of its result tells the two cases apart.
 */
#include "core/math/HK_Polygon.hpp"

namespace {

// True when the edge v1-v2 lies wholly to one side of both p1 and p2, so it
// cannot cross the segment between them.
bool edge_beside(const Vector2<float> &v1, const Vector2<float> &v2, const Vector2<float> &p1,
                 const Vector2<float> &p2)
{
    // The comparisons are strict, so an edge that merely touches the segment's bounding box still
    // gets the exact test.
    return (v1.x > p1.x && v2.x > p1.x && v1.x > p2.x && v2.x > p2.x) ||
           (v1.y > p1.y && v2.y > p1.y && v1.y > p2.y && v2.y > p2.y) ||
           (v1.x < p1.x && v2.x < p1.x && v1.x < p2.x && v2.x < p2.x) ||
           (v1.y < p1.y && v2.y < p1.y && v1.y < p2.y && v2.y < p2.y);
}

} // namespace

bool Polygon_intersects(const Vector2<float> *V, uint32_t n, const Vector2<float> &p1,
                        const Vector2<float> &p2, Vector2<float> &out)
{
    // The loop joins the last vertex to the first itself; keeping the duplicate would add an edge
    // of zero length.
    if (Polygon_complete(V, n)) {
        n--;
    }
    bool found = false;
    float best_sq = FLT_MAX;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t j = i + 1 < n ? i + 1 : 0;
        if (edge_beside(V[i], V[j], p1, p2)) {
            continue;
        }
        Vector2<float> crossing;
        if (!Vector2<float>::segment_intersection(V[i], V[j], p1, p2, crossing)) {
            continue;
        }
        const float d_sq = (crossing - p1).length_squared();
        if (d_sq < best_sq) {
            best_sq = d_sq;
            out = crossing;
            found = true;
        }
    }
    return found;
}

float Polygon_closest_distance_line(const Vector2<float> *V, uint32_t n, const Vector2<float> &p1,
                                    const Vector2<float> &p2)
{
    Vector2<float> crossing;
    if (Polygon_intersects(V, n, p1, p2, crossing)) {
        // For p1 = (0, 0), p2 = (10, 0) and a crossing at x = 4, this gives -6.
        return -(crossing - p2).length();
    }
    float best_sq = FLT_MAX;
    // Written as i + 1 < n because n - 1 would wrap around for an empty polygon.
    for (uint32_t i = 0; i + 1 < n; i++) {
        const float d_sq =
            Vector2<float>::closest_distance_between_lines_squared(V[i], V[i + 1], p1, p2);
        best_sq = d_sq < best_sq ? d_sq : best_sq;
    }
    return sqrtf(best_sq);
}

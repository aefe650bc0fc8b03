#pragma once
// HK_GeodesicGrid: divides the sphere of directions into 80 sections, for
// the compass calibrator's record of which directions it has sampled.
//
// The sphere is covered by a regular icosahedron (20 triangular faces,
// triangle i + 10 being triangle i negated), each face split at its edge
// midpoints into four subtriangles: 0 the middle one, 1, 2 and 3 the
// corners at the face's first, second and third vertex. Section =
// 4 x triangle + subtriangle. A vector's section is found with at most
// three 3x3 products against constant inverse tables, not by testing all
// twenty faces.
//
// Reentrant, no allocation; the tables are constant data.

#include <cstdint>

#include "core/math/Vector3.hpp"

class HK_GeodesicGrid {
public:
    static constexpr int8_t NUM_TRIANGLES = 20;
    static constexpr int8_t NUM_SUBTRIANGLES = 80;

    // The section (0-79) whose cone contains v, or -1 for the zero vector.
    // A vector on a border between sections gives -1 unless `inclusive`,
    // which assigns it to one of the adjoining sections.
    static int8_t section(const Vector3<float> &v, bool inclusive = false);

private:
    static int8_t triangle_index(const Vector3<float> &v, bool inclusive);
    static int8_t subtriangle_index(int8_t triangle, const Vector3<float> &v, bool inclusive);
};

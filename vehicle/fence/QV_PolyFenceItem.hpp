#pragma once
// The fence's record and item types: the type byte of each record in the
// fence storage area, and one item as the fence transfer protocols carry
// it (a circle, the return point or one polygon vertex).
//
// Plain data; no behaviour.

#include <cstdint>

enum class QV_PolyFenceType : uint8_t {
    CIRCLE_INCLUSION = 92,     // float radius, 13 bytes
    CIRCLE_EXCLUSION = 93,     // float radius, 13 bytes
    CIRCLE_INCLUSION_INT = 94, // whole-metre uint32 radius, 13 bytes (storage only)
    RETURN_POINT = 95,         // 9 bytes
    CIRCLE_EXCLUSION_INT = 96, // whole-metre uint32 radius, 13 bytes (storage only)
    POLYGON_EXCLUSION = 97,    // 2 + 8 per vertex
    POLYGON_INCLUSION = 98,    // 2 + 8 per vertex
    END_OF_STORAGE = 99,       // 1 byte, the last record
};

// One transfer item. Only types 92, 93, 95, 97 and 98 appear in items. A
// polygon is one item per vertex, all of the same type and vertex count.
struct QV_PolyFenceItem {
    QV_PolyFenceType type = QV_PolyFenceType::END_OF_STORAGE;
    int32_t lat = 0;          // 1e-7 degree
    int32_t lng = 0;          // 1e-7 degree
    uint8_t vertex_count = 0; // polygons: vertices of the whole polygon
    float radius_m = 0.0f;    // circles
};

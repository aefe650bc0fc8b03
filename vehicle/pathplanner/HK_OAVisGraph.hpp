#pragma once
// HK_OAVisGraph: the edges of a visibility graph, each a pair of node ids
// and the straight-line distance between them in cm. HK_OADijkstra keeps
// three: fence point to fence point, source to points, destination to
// points. Edges are kept in an HK_ExpandingArray (chunks of 20), so memory
// grows with the fence and is kept between runs.
//
// Context: the "avoidance" thread only.

#include "core/common/HK_ExpandingArray.hpp"

#include <cstdint>

class HK_OAVisGraph {
public:
    enum class OAType : uint8_t {
        OATYPE_SOURCE = 0,
        OATYPE_DESTINATION = 1,
        OATYPE_INTERMEDIATE_POINT = 2
    };

    struct OAItemID {
        OAType id_type;
        uint8_t id_num;
        bool operator==(const OAItemID &o) const
        {
            return id_type == o.id_type && id_num == o.id_num;
        }
    };

    struct VisGraphItem {
        OAItemID id1;
        OAItemID id2;
        float distance_cm;
    };

    static constexpr uint16_t CHUNK_ITEMS = 20;
    static constexpr uint32_t MAX_ITEMS = 65535;

    HK_OAVisGraph() : _items(CHUNK_ITEMS) {}

    // Appends an edge; false when the count would exceed MAX_ITEMS or the
    // array cannot grow (the graph is unchanged).
    bool add_item(const OAItemID &id1, const OAItemID &id2, float distance_cm);
    // Forgets the edges (memory is kept).
    void clear() { _num_items = 0; }
    uint16_t num_items() const { return _num_items; }
    // Edge i; i must be below num_items().
    const VisGraphItem &operator[](uint16_t i) const { return _items[i]; }

private:
    HK_ExpandingArray<VisGraphItem> _items;
    uint16_t _num_items = 0;
};

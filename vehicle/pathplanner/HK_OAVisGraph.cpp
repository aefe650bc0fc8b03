/*
 * Appends edges to the graph; the 32-bit sum keeps the limit test from wrapping when 65535 edges
 * are held.
 */
#include "vehicle/pathplanner/HK_OAVisGraph.hpp"

bool HK_OAVisGraph::add_item(const OAItemID &id1, const OAItemID &id2, float distance_cm)
{
    if (uint32_t(_num_items) + 1U > MAX_ITEMS) {
        return false;
    }
    if (!_items.expand_to_hold(uint16_t(_num_items + 1U))) {
        return false;
    }
    _items[_num_items] = VisGraphItem{id1, id2, distance_cm};
    _num_items++;
    return true;
}

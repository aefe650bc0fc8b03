/*
 * Translates fence items between the ground-station link's types and the loader's types, and
 * serialises access to the loader. Reads fetch one stored item and pass its kind through to_link;
 * an upload is converted whole through to_store into the static _converted array and then handed
 * over in one call. Each method here holds the store's lock while it uses the loader or
 * _converted.
 */
#include "vehicle/fence/QV_FenceGcsStore.hpp"

QV_PolyFenceItem QV_FenceGcsStore::_converted[MAX_UPLOAD_ITEMS];

namespace {

using G = GCS_FenceItem::Type;
using Q = QV_PolyFenceType;

// Both circle encodings collapse to one link kind, so the link never sees how a radius is stored.
// The end marker has no link kind and gives false, leaving out unchanged.
bool to_link(Q type, G &out)
{
    switch (type) {
    case Q::CIRCLE_INCLUSION:
    case Q::CIRCLE_INCLUSION_INT:
        out = G::CIRCLE_INCLUSION;
        return true;
    case Q::CIRCLE_EXCLUSION:
    case Q::CIRCLE_EXCLUSION_INT:
        out = G::CIRCLE_EXCLUSION;
        return true;
    case Q::RETURN_POINT:
        out = G::RETURN_POINT;
        return true;
    case Q::POLYGON_EXCLUSION:
        out = G::POLYGON_EXCLUSION;
        return true;
    case Q::POLYGON_INCLUSION:
        out = G::POLYGON_INCLUSION;
        return true;
    case Q::END_OF_STORAGE:
        break;
    }
    return false;
}

bool to_store(G type, Q &out)
{
    switch (type) {
    case G::CIRCLE_INCLUSION:
        out = Q::CIRCLE_INCLUSION;
        return true;
    case G::CIRCLE_EXCLUSION:
        out = Q::CIRCLE_EXCLUSION;
        return true;
    case G::RETURN_POINT:
        out = Q::RETURN_POINT;
        return true;
    case G::POLYGON_EXCLUSION:
        out = Q::POLYGON_EXCLUSION;
        return true;
    case G::POLYGON_INCLUSION:
        out = Q::POLYGON_INCLUSION;
        return true;
    case G::END_OF_STORAGE:
        break;
    }
    return false;
}

} // namespace

uint16_t QV_FenceGcsStore::num_stored_items() const
{
    Lock hold(*this);
    return _loader.num_stored_items();
}

void QV_FenceGcsStore::handle_msg(GCS_MAVLINK &link, const mavlink_message_t &msg)
{
    Lock hold(*this);
    _loader.handle_msg(link, msg);
}

bool QV_FenceGcsStore::get_item(uint16_t i, GCS_FenceItem &item) const
{
    Lock hold(*this);
    QV_PolyFenceItem stored;
    // The read comes first because stored.type means nothing until it succeeds.
    if (!_loader.get_item(i, stored) || !to_link(stored.type, item.type)) {
        return false;
    }
    item.lat = stored.lat;
    item.lng = stored.lng;
    item.vertex_count = stored.vertex_count;
    item.radius_m = stored.radius_m;
    return true;
}

bool QV_FenceGcsStore::write_fence(const GCS_FenceItem *items, uint16_t count)
{
    if (count > MAX_UPLOAD_ITEMS || (count > 0 && items == nullptr)) {
        return false;
    }
    Lock hold(*this);
    for (uint16_t i = 0; i < count; i++) {
        QV_PolyFenceItem &q = _converted[i];
        // One item of an unknown kind ends the upload here, before the loader is called, so the
        // stored fence stays as it was.
        if (!to_store(items[i].type, q.type)) {
            return false;
        }
        q.lat = items[i].lat;
        q.lng = items[i].lng;
        q.vertex_count = items[i].vertex_count;
        q.radius_m = items[i].radius_m;
    }
    return _loader.write_fence(_converted, count);
}

// The fence list's buffer and conversions. See MissionItemProtocol_Fence.hpp.

#include "gcs/MissionItemProtocol_Fence.hpp"

#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "core/internal_error/HK_InternalError.hpp"
#include "hal/HK_HAL.hpp"

#include <new>

uint8_t MissionItemProtocol_Fence::next_item_hk_message_id() const
{
    return MSG_NEXT_MISSION_REQUEST_FENCE;
}

uint16_t MissionItemProtocol_Fence::item_count() const
{
    return receiving() ? _new_items_count : _store.num_stored_items();
}

MAV_MISSION_RESULT
MissionItemProtocol_Fence::fence_item_to_item_int(const GCS_FenceItem &in,
                                                  mavlink_mission_item_int_t &out)
{
    // Commands by item kind, with param1's meaning.
    struct Row {
        GCS_FenceItem::Type type;
        uint16_t command;
    };
    // Kinds and commands pair one to one here, and the search goes by kind, so the order of the
    // rows does not matter. A kind without a row leaves the loop and ends in ERROR with out
    // untouched.
    static const Row ROWS[] = {
        {GCS_FenceItem::Type::RETURN_POINT, CMD_FENCE_RETURN_POINT},                  // param1 0
        {GCS_FenceItem::Type::POLYGON_INCLUSION, CMD_FENCE_POLYGON_VERTEX_INCLUSION}, // vertices
        {GCS_FenceItem::Type::POLYGON_EXCLUSION, CMD_FENCE_POLYGON_VERTEX_EXCLUSION}, // vertices
        {GCS_FenceItem::Type::CIRCLE_INCLUSION, CMD_FENCE_CIRCLE_INCLUSION},          // radius, m
        {GCS_FenceItem::Type::CIRCLE_EXCLUSION, CMD_FENCE_CIRCLE_EXCLUSION},          // radius, m
    };
    for (const Row &row : ROWS) {
        if (row.type != in.type) {
            continue;
        }
        // Only the fields assigned from here on are filled. The sequence number, the target ids
        // and params 2 to 4 stay as the caller had them.
        out.command = row.command;
        out.frame = MAV_FRAME_GLOBAL;
        out.autocontinue = 1; // as ground stations write fence items
        // Latitude and longitude are copied without scaling, here and in item_int_to_fence_item,
        // so both sides must use the same integer unit. Altitude has no place in a fence item: z
        // goes out as 0 and is not read on the way in.
        out.x = in.lat;
        out.y = in.lng;
        out.z = 0.0f;
        switch (in.type) {
        case GCS_FenceItem::Type::POLYGON_INCLUSION:
        case GCS_FenceItem::Type::POLYGON_EXCLUSION:
            out.param1 = float(in.vertex_count);
            break;
        case GCS_FenceItem::Type::CIRCLE_INCLUSION:
        case GCS_FenceItem::Type::CIRCLE_EXCLUSION:
            out.param1 = in.radius_m;
            break;
        default:
            out.param1 = 0.0f;
            break;
        }
        return MAV_MISSION_ACCEPTED;
    }
    return MAV_MISSION_ERROR;
}

MAV_MISSION_RESULT
MissionItemProtocol_Fence::item_int_to_fence_item(const mavlink_mission_item_int_t &in,
                                                  GCS_FenceItem &out)
{
    // The global frames differ only in what their altitude refers to or in number format, and z is
    // ignored, so they are all treated alike. Other frames are refused before out is touched.
    switch (in.frame) {
    case MAV_FRAME_GLOBAL:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT:
    case MAV_FRAME_GLOBAL_INT:
    case MAV_FRAME_GLOBAL_RELATIVE_ALT_INT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT:
    case MAV_FRAME_GLOBAL_TERRAIN_ALT_INT:
        break;
    default:
        return MAV_MISSION_UNSUPPORTED_FRAME;
    }
    // The target may be a buffer slot that was filled before, so it is reset first. Otherwise a
    // radius or vertex count from an earlier item could survive under a new kind. An item refused
    // after this point leaves the slot partly filled.
    out = GCS_FenceItem{};
    switch (in.command) {
    case CMD_FENCE_RETURN_POINT:
        out.type = GCS_FenceItem::Type::RETURN_POINT;
        break;
    case CMD_FENCE_POLYGON_VERTEX_INCLUSION:
    case CMD_FENCE_POLYGON_VERTEX_EXCLUSION:
        out.type = in.command == CMD_FENCE_POLYGON_VERTEX_INCLUSION
                       ? GCS_FenceItem::Type::POLYGON_INCLUSION
                       : GCS_FenceItem::Type::POLYGON_EXCLUSION;
        // A vertex count the store's byte cannot hold is no polygon.
        if (!(in.param1 >= 0.0f && in.param1 <= 255.0f)) {
            // The test is written as a negation so that NaN, which fails both comparisons, ends
            // here too instead of reaching the cast.
            return MAV_MISSION_INVALID_PARAM1;
        }
        // The cast drops a fraction, so 4.9 is stored as 4. Zero passes this check.
        out.vertex_count = uint8_t(in.param1);
        break;
    case CMD_FENCE_CIRCLE_INCLUSION:
    case CMD_FENCE_CIRCLE_EXCLUSION:
        out.type = in.command == CMD_FENCE_CIRCLE_INCLUSION ? GCS_FenceItem::Type::CIRCLE_INCLUSION
                                                            : GCS_FenceItem::Type::CIRCLE_EXCLUSION;
        out.radius_m = in.param1;
        break;
    default:
        return MAV_MISSION_UNSUPPORTED;
    }
    out.lat = in.x;
    out.lng = in.y;
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT
MissionItemProtocol_Fence::get_item(GCS_MAVLINK &link, const mavlink_message_t &msg,
                                    const mavlink_mission_request_int_t &request,
                                    mavlink_mission_item_int_t &item)
{
    (void)link;
    (void)msg;
    // Items 0..count-1 exist; seq = count is past the end like any other.
    if (request.seq >= _store.num_stored_items()) {
        return MAV_MISSION_INVALID_SEQUENCE;
    }
    // The item is read from the store, and the range check above uses the stored count rather than
    // item_count(). A request served during an upload therefore sees the stored fence, not the
    // half-filled buffer.
    GCS_FenceItem stored;
    if (!_store.get_item(request.seq, stored)) {
        return MAV_MISSION_ERROR;
    }
    return fence_item_to_item_int(stored, item);
}

MAV_MISSION_RESULT MissionItemProtocol_Fence::allocate_receive_resources(uint16_t count)
{
    if (_new_items != nullptr) {
        // Every restart frees the previous upload first; a buffer here is a
        // fault in that path.
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return MAV_MISSION_ERROR;
    }
    // A count of 0 needs no buffer: _new_items stays null and complete() then writes an empty
    // fence. The trailing parentheses value-initialise the array, and nothrow turns a failed
    // allocation into a null that is reported below.
    if (count > 0) {
        _new_items = new (std::nothrow) GCS_FenceItem[count]();
        if (_new_items == nullptr) {
            gcs().send_text(MAV_SEVERITY_WARNING, "Out of memory for upload");
            return MAV_MISSION_ERROR;
        }
    }
    // The count is set only once the buffer exists, because replace_item() uses it as the bound
    // for writing into that buffer.
    _new_items_count = count;
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT MissionItemProtocol_Fence::allocate_update_resources()
{
    // A partial update still needs room for the whole stored list, since the store is written in
    // one piece at the end.
    const uint16_t count = _store.num_stored_items();
    // One bit per item, rounded up to bytes, plus one byte so that the array is not empty for a
    // count of 0. Ten items give 17 / 8 + 1 = 3 bytes. The bits start at zero, meaning not
    // replaced.
    _updated_mask = new (std::nothrow) uint8_t[(count + 7U) / 8U + 1U]();
    if (_updated_mask == nullptr) {
        return MAV_MISSION_ERROR;
    }
    const MAV_MISSION_RESULT result = allocate_receive_resources(count);
    if (result != MAV_MISSION_ACCEPTED) {
        // A non-null mask is what marks an upload as a partial update, so it must not outlive a
        // failed start. A later full upload would otherwise be completed as a partial one.
        delete[] _updated_mask;
        _updated_mask = nullptr;
    }
    return result;
}

// May be called with nothing allocated, as the destructor does after a finished upload: deleting
// null does nothing, and the pointers are nulled after each release.
void MissionItemProtocol_Fence::free_upload_resources()
{
    delete[] _new_items;
    _new_items = nullptr;
    delete[] _updated_mask;
    _updated_mask = nullptr;
    _new_items_count = 0;
}

// Stores an item in the slot given by its sequence number, not by its order of arrival, which is
// why append_item() can use it as well. The store itself is not touched before complete().
MAV_MISSION_RESULT MissionItemProtocol_Fence::replace_item(const mavlink_mission_item_int_t &item)
{
    if (_new_items == nullptr) {
        HK_INTERNAL_ERROR(flow_of_ctrl);
        return MAV_MISSION_ERROR;
    }
    if (item.seq >= _new_items_count) {
        return MAV_MISSION_INVALID_SEQUENCE;
    }
    const MAV_MISSION_RESULT result = item_int_to_fence_item(item, _new_items[item.seq]);
    if (result != MAV_MISSION_ACCEPTED) {
        return result;
    }
    // The bit is set only after a successful conversion, so an item whose first conversion failed
    // is still fetched from the store in complete(). Item 10 sets bit 2 of byte 1.
    if (_updated_mask != nullptr) {
        _updated_mask[item.seq / 8U] =
            uint8_t(_updated_mask[item.seq / 8U] | (1U << (item.seq % 8U)));
    }
    return MAV_MISSION_ACCEPTED;
}

MAV_MISSION_RESULT MissionItemProtocol_Fence::complete(const GCS_MAVLINK &link)
{
    // A full upload has no mask and goes straight to the write.
    if (_updated_mask != nullptr) {
        for (uint16_t i = 0; i < _new_items_count; i++) {
            if ((_updated_mask[i / 8U] & (1U << (i % 8U))) != 0) {
                continue;
            }
            // A failed read returns before anything is written, so the stored fence stays as it
            // was.
            if (!_store.get_item(i, _new_items[i])) {
                link.send_text(MAV_SEVERITY_INFO, "Error replacing item (%u)", unsigned(i));
                return MAV_MISSION_ERROR;
            }
        }
    }
    return _store.write_fence(_new_items, _new_items_count) ? MAV_MISSION_ACCEPTED
                                                            : MAV_MISSION_ERROR;
}

void MissionItemProtocol_Fence::timeout() const
{
    if (_link != nullptr) {
        _link->send_text(MAV_SEVERITY_WARNING, "Fence upload timeout");
    }
}

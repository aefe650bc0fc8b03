// The rally list's completion and time-out. See MissionItemProtocol_Rally.hpp.

#include "gcs/MissionItemProtocol_Rally.hpp"

#include "gcs/GCS_MAVLINK.hpp"

uint8_t MissionItemProtocol_Rally::next_item_hk_message_id() const
{
    return MSG_NEXT_MISSION_REQUEST_RALLY;
}

MAV_MISSION_RESULT MissionItemProtocol_Rally::complete(const GCS_MAVLINK &link)
{
    (void)link;
    // Items went to the store as they arrived, so only the log entry is left to do.
    _store.log_points();
    return MAV_MISSION_ACCEPTED;
}

void MissionItemProtocol_Rally::timeout() const
{
    // The warning needs a link; without one the time-out passes silently.
    if (_link != nullptr) {
        _link->send_text(MAV_SEVERITY_WARNING, "Rally upload timeout");
    }
}

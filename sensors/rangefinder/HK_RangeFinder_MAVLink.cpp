/*
 * Keeps the latest accepted distance message and publishes it from there. handle_msg stores the
 * fields and their arrival time, update copies them to the state while they are fresh, and the two
 * range getters combine the sender's limits with the configured ones.
 */
#include "sensors/rangefinder/HK_RangeFinder_MAVLink.hpp"

#include "hal/HK_HAL_System.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

void HK_RangeFinder_MAVLink::handle_msg(const mavlink_message_t &msg)
{
    if (msg.msgid != MAVLINK_MSG_ID_DISTANCE_SENSOR) {
        return;
    }
    mavlink_distance_sensor_t packet;
    mavlink_msg_distance_sensor_decode(&msg, &packet);
    // Tested before anything is stored, so a message for another direction cannot refresh the
    // timeout.
    if (packet.orientation != uint8_t(_params.orientation.get())) {
        return;
    }
    _last_update_ms = HK_HAL::millis();
    _have_message = true;
    _distance_cm = packet.current_distance;
    _max_distance_cm = packet.max_distance;
    _min_distance_cm = packet.min_distance;
    _sensor_type =
        packet.type <= uint8_t(MavType::UNKNOWN) ? MavType(packet.type) : MavType::UNKNOWN;
    // 0 means the sender does not know, 1 the worst quality it reports.
    if (packet.signal_quality == 0) {
        _signal_quality = -1;
    } else if (packet.signal_quality == 1) {
        _signal_quality = 0;
    } else {
        // Other values pass through up to 100: 50 stays 50, 255 becomes 100.
        _signal_quality = packet.signal_quality > 100 ? 100 : int8_t(packet.signal_quality);
    }
}

int16_t HK_RangeFinder_MAVLink::max_distance_cm() const
{
    const int16_t own = _params.max_distance_cm.get();
    // Both limits are 0 until a message arrives, so the configured range applies alone.
    if (_max_distance_cm == 0 && _min_distance_cm == 0) {
        return own;
    }
    // The smaller limit wins: 700 against an own 1000 gives 700, while 50000 leaves 1000. The cast
    // happens only below own, so it fits.
    return int32_t(_max_distance_cm) < int32_t(own) ? int16_t(_max_distance_cm) : own;
}

int16_t HK_RangeFinder_MAVLink::min_distance_cm() const
{
    const int16_t own = _params.min_distance_cm.get();
    if (_max_distance_cm == 0 && _min_distance_cm == 0) {
        return own;
    }
    // The larger minimum wins, held to what int16_t can carry.
    return int32_t(_min_distance_cm) > int32_t(own)
               ? int16_t(_min_distance_cm > 32767 ? 32767 : _min_distance_cm)
               : own;
}

void HK_RangeFinder_MAVLink::update()
{
    if (_have_message && HK_HAL::millis() - _last_update_ms <= TIMEOUT_MS) {
        _state.distance_m = float(_distance_cm) * 0.01f;
        _state.signal_quality_pct = _signal_quality;
        // The arrival time, not the current one, so republishing a reading does not make it look
        // newer.
        _state.last_reading_ms = _last_update_ms;
        update_status();
    } else {
        _state.distance_m = 0.0f;
        _state.signal_quality_pct = -1;
        set_status(RangeFinder::Status::NoData);
    }
}
